// Idempotency MACs: what a request MAC covers and ignores, the digest modes,
// and the checks of a keyed batch's keys.
#include "mem/atoms/idempotency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/secret_key.h"
#include "mem/atoms/live_atoms.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

TEST(KeyedHexDigest, MatchesBlake3PublishedVectorsInBothModes) {
  EXPECT_EQ(keyed_hex_digest(nullptr, pattern(3)),
            "e1be4d7a8ab5560aa4199eea339849ba8e293d55ca0a81006726d184519e647f");
  const std::string key_text = "whats the Elvish word for friend";
  SecretKey32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(key_text[i]);
  EXPECT_EQ(keyed_hex_digest(&key, pattern(3)),
            "39e67b76b5a007d4921969779fe666da67b5213b096084ab674742f0d5ec62b9");
}

// The request MAC of `atom` under key "k", as a keyed write computes it.
std::string request_mac(const SecretKey32* mac_key, const AtomInput& atom,
                        std::vector<std::int64_t> sources, const sql::JsonValue* evidence) {
  const std::string key_mac = idempotency_key_mac(mac_key, atom.kind, "k");
  const std::string payload = payload_json_text(atom.payload).value();
  const std::vector<std::int64_t> sorted = sorted_unique_ids(sources);
  return idempotency_request_mac(mac_key, key_mac, atom, payload, sorted, evidence).value();
}

TEST(RequestMac, CoversEveryRequestFieldButNotOrderOrRepeats) {
  AtomInput base = atom("the text", R"({"a":1,"b":[1,2]})");
  base.created_at = 1'000;
  const sql::JsonValue evidence = parse_json(R"({"doc":"d1"})");
  const std::string reference = request_mac(nullptr, base, {3, 5}, &evidence);
  ASSERT_EQ(reference.size(), 64u);
  EXPECT_EQ(reference.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Variation {
    const char* what;
    std::function<void(AtomInput&)> change;
    std::vector<std::int64_t> sources = {3, 5};
    std::optional<std::string> evidence = R"({"doc":"d1"})";
    bool same = false;
  };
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
    AtomInput changed = base;
    variation.change(changed);
    const std::optional<sql::JsonValue> changed_evidence =
        variation.evidence ? std::optional(parse_json(*variation.evidence)) : std::nullopt;
    const std::string mac = request_mac(nullptr, changed, variation.sources,
                                        changed_evidence ? &*changed_evidence : nullptr);
    EXPECT_EQ(mac == reference, variation.same) << variation.what;
  }
}

TEST(KeyMac, DependsOnKindAndOnTheDigestMode) {
  const std::string fact = idempotency_key_mac(nullptr, "fact", "order-17");
  EXPECT_EQ(fact.size(), 64u);
  EXPECT_NE(fact, idempotency_key_mac(nullptr, "note", "order-17"));
  EXPECT_NE(fact, idempotency_key_mac(nullptr, "fact", "order-18"));
  const SecretKey32 key = EncryptedMemory::key_of(9);
  EXPECT_NE(fact, idempotency_key_mac(&key, "fact", "order-17"));
  const AtomInput input = atom("t");
  EXPECT_NE(request_mac(nullptr, input, {}, nullptr), request_mac(&key, input, {}, nullptr));
}

TEST(BatchKeys, EmptyAndRepeatedKeysAreRefusedWithTheKeyEscaped) {
  const auto check = [](std::vector<std::string> keys) {
    auto checked = check_batch_keys_distinct(keys);
    return checked ? std::string("ok") : checked.error().message();
  };
  EXPECT_EQ(check({"k1", "k2"}), "ok");
  EXPECT_EQ(check({"k1", ""}), "empty idempotency key");
  EXPECT_EQ(check({"k1", "k2", "k1"}), "idempotency key \"k1\" appears twice in one batch");
  EXPECT_EQ(check({"a\"b", "a\"b"}), "idempotency key \"a\\\"b\" appears twice in one batch");
  EXPECT_EQ(check({"a\nb", "a\nb"}), "idempotency key \"a\\x0ab\" appears twice in one batch");
}

}  // namespace
}  // namespace orvanta::mem::test
