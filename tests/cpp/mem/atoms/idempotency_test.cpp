// Idempotency MACs: what a request MAC covers and ignores, the digest modes,
// and the checks of a keyed batch's keys.
#include "mem/atoms/idempotency.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/secret_key.h"
#include "mem/atoms/live_atoms.h"
#include "mem/remember_fixture.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {
namespace {

// Checks the digests that tie an idempotency key to the request it was first used for. A key MAC
// covers kind and key, and a request MAC is built on that key MAC plus the atom, its sources and
// its evidence. Tests change one field at a time, rebuild the hashed bytes by hand with
// LayoutBytes, and compare a batch computed on the thread pool with its entries computed singly. A
// null MAC key selects the plain digest and a non-null one the keyed digest.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

TEST(KeyedHexDigest, MatchesBlake3PublishedVectorsInBothModes) {
  // The input is the three bytes 0, 1, 2, hashed without a key.
  EXPECT_EQ(keyed_hex_digest(nullptr, pattern(3)),
            "e1be4d7a8ab5560aa4199eea339849ba8e293d55ca0a81006726d184519e647f");
  // The text is exactly 32 characters long, so its bytes fill the key without padding or hashing.
  const std::string key_text = "whats the Elvish word for friend";
  SecretKey32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(key_text[i]);
  EXPECT_EQ(keyed_hex_digest(&key, pattern(3)),
            "39e67b76b5a007d4921969779fe666da67b5213b096084ab674742f0d5ec62b9");
}

// The request MAC of `atom` under key "k", as a keyed write computes it.
std::string request_mac(const SecretKey32* mac_key, const AtomInput& atom,
                        std::vector<std::int64_t> sources, const sql::JsonValue* evidence) {
  // The key MAC comes first because it is itself an input of the request MAC.
  const std::string key_mac = idempotency_key_mac(mac_key, atom.kind, "k");
  const WipingString payload = payload_json_text(atom.payload).value();
  // Sorting and dropping repeats here is why {5, 3, 3} gives the same MAC as {3, 5}.
  const std::vector<std::int64_t> sorted = sorted_unique_ids(sources);
  return idempotency_request_mac(mac_key, key_mac, atom, payload, sorted, evidence).value();
}

TEST(RequestMac, CoversEveryRequestFieldButNotOrderOrRepeats) {
  AtomInput base = atom("the text", R"({"a":1,"b":[1,2]})");
  base.created_at = 1'000;
  const sql::JsonValue evidence = parse_json(R"({"doc":"d1"})");
  const std::string reference = request_mac(nullptr, base, {3, 5}, &evidence);
  // 64 lowercase hex digits stand for a 32-byte digest.
  ASSERT_EQ(reference.size(), 64u);
  EXPECT_EQ(reference.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The default sources and evidence repeat those of the reference, so an entry that names only a
  // change to the atom varies nothing else. An entry is expected to alter the MAC unless it sets
  // same.
  struct Variation {
    const char* what;
    std::function<void(AtomInput&)> change;
    std::vector<std::int64_t> sources = {3, 5};
    std::optional<std::string> evidence = R"({"doc":"d1"})";
    bool same = false;
  };
  // Member order does not count, but number form does: a payload with 1.0 in place of 1 is a
  // different request.
  const std::vector<Variation> variations = {
      {"payload members reordered",
       [](AtomInput& a) { a.payload = parse_json(R"({"b":[1,2],"a":1})"); },
       {3, 5},
       R"({"doc":"d1"})",
       true},
      {"sources reordered and repeated", [](AtomInput&) {}, {5, 3, 3}, R"({"doc":"d1"})", true},
      {"text", [](AtomInput& a) { a.text = "other"; }},
      {"kind", [](AtomInput& a) { a.kind = "note"; }},
      {"score", [](AtomInput& a) { a.score = 0.25f; }},
      {"confidence", [](AtomInput& a) { a.confidence = 0.5f; }},
      {"created_at", [](AtomInput& a) { a.created_at = 2'000; }},
      {"expires_at", [](AtomInput& a) { a.expires_at = 9'000; }},
      {"immutable", [](AtomInput& a) { a.immutable = true; }},
      {"supplied embedding",
       [](AtomInput& a) {
         a.embedding = std::vector<float>{1, 0, 0, 0};
       }},
      {"payload number form",
       [](AtomInput& a) { a.payload = parse_json(R"({"a":1.0,"b":[1,2]})"); }},
      {"sources", [](AtomInput&) {}, {3}},
      {"evidence", [](AtomInput&) {}, {3, 5}, R"({"doc":"d2"})"},
      {"no evidence", [](AtomInput&) {}, {3, 5}, std::nullopt},
  };
  for (const Variation& variation : variations) {
    // Each variation starts from a fresh copy, so changes do not pile up.
    AtomInput changed = base;
    variation.change(changed);
    // Held in a local because request_mac takes a pointer; absent evidence is passed as null.
    const std::optional<sql::JsonValue> changed_evidence =
        variation.evidence ? std::optional(parse_json(*variation.evidence)) : std::nullopt;
    const std::string mac = request_mac(nullptr, changed, variation.sources,
                                        changed_evidence ? &*changed_evidence : nullptr);
    EXPECT_EQ(mac == reference, variation.same) << variation.what;
  }
}

// The MAC inputs written out byte by byte from their stored layout: a
// binding made before any change to how the inputs are assembled must still
// resolve after it.
class LayoutBytes {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  // Low byte first: 1'000 is 0x3E8 and becomes E8 03 followed by six zero bytes.
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Writes the bit pattern and not the value, so -0.0f and 0.0f give different bytes. 0.5f is
  // 0x3F000000 and becomes 00 00 00 3F.
  void f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  // The length in bytes goes first, which keeps neighbouring fields apart: "ab" then "c" cannot
  // give the same bytes as "a" then "bc".
  void text(std::string_view t) {
    u64(t.size());
    out.insert(out.end(), t.begin(), t.end());
  }
  std::vector<std::uint8_t> out;
};

TEST(RequestMac, InputsKeepTheirStoredByteLayout) {
  const SecretKey32 key = EncryptedMemory::key_of(4);
  struct Case {
    const SecretKey32* mac_key;
    std::optional<std::vector<float>> embedding;
    std::vector<std::int64_t> sources;
    std::optional<std::string> evidence;
    std::optional<std::int64_t> expires_at;
  };
  // The first case leaves every optional part out, the second fills them all under a key, and the
  // third has a long vector and a negative source id. The sources are already ascending and free
  // of repeats, because this test passes them on without sorted_unique_ids.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, {}, std::nullopt, std::nullopt},
      {&key, std::vector<float>{0.5f, -1.25f, 3e-8f, -0.0f}, {2, 9}, R"({"doc":"d"})", 77},
      {nullptr, std::vector<float>(384, 0.125f), {-4}, R"([1,"x"])", std::nullopt},
  };
  for (const Case& c : cases) {
    // The accented letter takes more than one byte in UTF-8, so a length counted in characters
    // would not match.
    AtomInput input = atom("some text \u00e9", R"({"b":[1,2.5],"a":null})");
    input.kind = "fact";
    input.score = 0.75f;
    input.confidence = 0.5f;
    // A negative time is written as its 64-bit two's complement: -12 begins with F4 and is
    // followed by seven FF bytes.
    input.created_at = -12;
    input.expires_at = c.expires_at;
    // Tied to expires_at so that the immutable flag is seen both as 0 and as 1 across the cases.
    input.immutable = c.expires_at.has_value();
    input.embedding = c.embedding;

    LayoutBytes key_input;
    key_input.text("orvanta.idem.keymac.1");
    key_input.text("fact");
    key_input.text("key-1");
    const std::string key_mac = idempotency_key_mac(c.mac_key, "fact", "key-1");
    EXPECT_EQ(key_mac, keyed_hex_digest(c.mac_key, key_input.out));

    const WipingString payload = payload_json_text(input.payload).value();
    LayoutBytes request;
    // The leading label differs from the key MAC's, so the bytes of one kind of input can never
    // equal those of the other.
    request.text("orvanta.idem.reqmac.1");
    request.text(key_mac);
    request.text(input.kind);
    request.text(input.text);
    request.text(payload);
    request.f32(input.score);
    request.f32(input.confidence);
    // The presence byte of created_at, which is set in every case here.
    request.u8(1);
    request.u64(static_cast<std::uint64_t>(*input.created_at));
    // A presence byte comes before the value, so no expiry at all differs from an expiry of zero.
    request.u8(input.expires_at ? 1 : 0);
    if (input.expires_at) request.u64(static_cast<std::uint64_t>(*input.expires_at));
    request.u8(input.immutable ? 1 : 0);
    request.u8(input.embedding ? 1 : 0);
    if (input.embedding) {
      request.u64(input.embedding->size());
      for (float v : *input.embedding) request.f32(v);
    }
    // The count goes before the ids, so the list cannot run into the evidence that follows it.
    request.u64(c.sources.size());
    for (std::int64_t id : c.sources) request.u64(static_cast<std::uint64_t>(id));
    std::optional<sql::JsonValue> evidence;
    if (c.evidence) evidence = parse_json(*c.evidence);
    std::string evidence_text;
    if (evidence) {
      ASSERT_TRUE(sql::write_json_text(*evidence, evidence_text));
    }
    // Absent evidence has no presence byte; it is written as empty text, which is eight zero bytes
    // of length.
    request.text(evidence_text);
    const std::string mac = idempotency_request_mac(c.mac_key, key_mac, input, payload, c.sources,
                                                    evidence ? &*evidence : nullptr)
                                .value();
    EXPECT_EQ(mac, keyed_hex_digest(c.mac_key, request.out));
  }
}

TEST(KeyMac, DependsOnKindAndOnTheDigestMode) {
  const std::string fact = idempotency_key_mac(nullptr, "fact", "order-17");
  EXPECT_EQ(fact.size(), 64u);
  EXPECT_NE(fact, idempotency_key_mac(nullptr, "note", "order-17"));
  EXPECT_NE(fact, idempotency_key_mac(nullptr, "fact", "order-18"));
  const SecretKey32 key = EncryptedMemory::key_of(9);
  // The same kind and key give another MAC once a MAC key is used, so bindings made in one mode do
  // not match in the other.
  EXPECT_NE(fact, idempotency_key_mac(&key, "fact", "order-17"));
  const AtomInput input = atom("t");
  EXPECT_NE(request_mac(nullptr, input, {}, nullptr), request_mac(&key, input, {}, nullptr));
}

// A batch's MACs are computed in runs on the thread pool; each entry's must
// be what the entry alone gives, in entry order, and a payload that cannot
// be written fails the batch as it fails the entry.
TEST(KeyedRequestMacs, ABatchOnThePoolGivesEachEntrysOwnMacs) {
  std::vector<AtomInput> atoms;
  std::vector<std::string> key_texts;
  for (int i = 0; i < 150; ++i) {
    AtomInput input = atom("text " + std::to_string(i), R"({"n":)" + std::to_string(i) + "}");
    input.kind = i % 3 == 0 ? "fact" : "note";
    // Every second atom carries a vector, so neighbouring entries take different paths and an
    // entry given its neighbour's MAC would stand out.
    if (i % 2 == 0) input.embedding = std::vector<float>(8, static_cast<float>(i) / 7.0f);
    input.created_at = i;
    atoms.push_back(std::move(input));
    // Keeps all 150 keys distinct: entry 0 gets "key-0a" and entry 75 gets "key-0b".
    key_texts.push_back("key-" + std::to_string(i % 75) + (i < 75 ? "a" : "b"));
  }
  // These pointers and the key views below refer into atoms and key_texts, which must not be
  // changed while they are in use.
  const std::vector<const AtomInput*> refs = atom_refs(atoms);
  const std::vector<std::string_view> keys(key_texts.begin(), key_texts.end());
  const SecretKey32 key = EncryptedMemory::key_of(6);
  // The cast gives both list elements one pointer type; a bare nullptr beside &key would not let
  // the loop deduce it.
  for (const SecretKey32* mac_key : {static_cast<const SecretKey32*>(nullptr), &key}) {
    const std::vector<KeyedMacs> macs = keyed_request_macs(mac_key, refs, keys).value();
    ASSERT_EQ(macs.size(), atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      const std::string key_mac = idempotency_key_mac(mac_key, atoms[i].kind, keys[i]);
      const WipingString payload = payload_json_text(atoms[i].payload).value();
      EXPECT_EQ(macs[i].kind, atoms[i].kind) << i;
      EXPECT_EQ(macs[i].key_mac, key_mac) << i;
      // The batch call takes neither sources nor evidence, so the single computation passes an
      // empty list and null.
      EXPECT_EQ(macs[i].request_mac,
                idempotency_request_mac(mac_key, key_mac, atoms[i], payload, {}, nullptr).value())
          << i;
    }
  }

  // A payload nested past the writers' depth limit, late in the batch.
  sql::JsonValue deep = sql::JsonValue::null();
  for (int level = 0; level < 200; ++level) deep = sql::JsonValue::array({std::move(deep)});
  // The message of a single failed payload is taken as the expected one, so the batch must pass it
  // on unchanged.
  const std::string alone = payload_json_text(deep).error().message();
  // The first and last entries, so the failure is noticed at either end of the batch.
  for (std::size_t at : {std::size_t{0}, std::size_t{149}}) {
    std::vector<AtomInput> failing = atoms;
    failing[at].payload = deep;
    auto macs = keyed_request_macs(nullptr, atom_refs(failing), keys);
    ASSERT_FALSE(macs.has_value()) << at;
    EXPECT_EQ(macs.error().message(), alone);
  }
}

TEST(BatchKeys, EmptyAndRepeatedKeysAreRefusedWithTheKeyEscaped) {
  const auto check = [](std::vector<std::string> keys) {
    // The views point into the by-value keys, which live until the lambda returns.
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    auto checked = check_batch_keys_distinct(views);
    return checked ? std::string("ok") : checked.error().message();
  };
  EXPECT_EQ(check({"k1", "k2"}), "ok");
  EXPECT_EQ(check({"k1", ""}), "empty idempotency key");
  // The repeats are not neighbours, so comparing adjacent keys in their given order would miss
  // them.
  EXPECT_EQ(check({"k1", "k2", "k1"}), "idempotency key \"k1\" appears twice in one batch");
  EXPECT_EQ(check({"a\"b", "a\"b"}), "idempotency key \"a\\\"b\" appears twice in one batch");
  // A newline is shown as \x0a, which keeps the message on one line whatever the key holds.
  EXPECT_EQ(check({"a\nb", "a\nb"}), "idempotency key \"a\\x0ab\" appears twice in one batch");
}

}  // namespace
}  // namespace orvanta::mem::test
