// Sealed atom bodies and the key chain of encrypted regions: body layout
// bounds, region key bindings, unsealing, atom key rows and their liveness,
// containment of decrypted payloads.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/atom_store.h"
#include "core/atom_store_access.h"
#include "core/key_slot_paths.h"
#include "mem/atoms/atom_keys.h"
#include "mem/lifecycle_guard.h"
#include "mem/memory_fixture.h"
#include "mem/sealed/sealed_body.h"
#include "sql/json/json_text.h"

namespace orvanta::mem {
namespace {

using sql::Value;

// Lays out a body by hand: a 2-byte dimension, that many 4-byte floats, a 4-byte text length, the
// text, a 4-byte payload length, the payload. Integers are little-endian and everything but the
// three counts stays zero. The total size is given apart from the counts, so a test can make them
// disagree.
std::vector<std::uint8_t> body_bytes(std::uint16_t dim, std::uint32_t text_len,
                                     std::uint32_t payload_len, std::size_t total) {
  std::vector<std::uint8_t> body(total, 0);
  auto put = [&](std::size_t at, std::uint64_t v, int n) {
    // Bytes that would land past the end are dropped, so a body may be cut in the middle of a
    // length field or claim a section far larger than the buffer.
    for (int i = 0; i < n && at + i < body.size(); ++i)
      body[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, dim, 2);
  put(2 + 4 * std::size_t{dim}, text_len, 4);
  // The offset is summed in std::size_t. Where that has 64 bits, a text length of 4294967295 puts
  // this field far past a 12-byte body and nothing is written.
  put(6 + 4 * std::size_t{dim} + text_len, payload_len, 4);
  return body;
}

// Folds success and failure into one string, so each bounds case is a single comparison and a
// mismatch prints the decoded sizes or the error.
std::string body_outcome(const std::vector<std::uint8_t>& body) {
  auto decoded = decode_sealed_body(body);
  if (!decoded) return decoded.error().message();
  return fmt::format("dim {} text {} payload {}", decoded->dim, decoded->text.size(),
                     decoded->payload.size());
}

TEST(SealedBody, SectionBoundsAreCheckedWithoutOverflow) {
  // The smallest valid body: 2 bytes of dimension plus two 4-byte lengths, all zero.
  EXPECT_EQ(body_outcome(body_bytes(0, 0, 0, 10)), "dim 0 text 0 payload 0");
  EXPECT_EQ(body_outcome(body_bytes(0, 0, 0, 11)), "sealed atom blob has trailing bytes");
  // With 9 bytes the payload length, which starts at offset 6, has only three of its four bytes.
  EXPECT_EQ(body_outcome(body_bytes(0, 0, 0, 9)), "sealed atom blob is truncated");
  // An exact fit with every section in use: 2 + 2*4 + 4 + 3 + 4 + 4 = 25.
  EXPECT_EQ(body_outcome(body_bytes(2, 3, 4, 25)), "dim 2 text 3 payload 4");
  // Summed in 32 bits, 6 + 4294967295 would wrap to 5 and seem to fit in 12 bytes. The next case
  // is the same trap for the payload, where 10 + 4294967295 would wrap to 9.
  EXPECT_EQ(body_outcome(body_bytes(0, 4294967295u, 0, 12)), "sealed atom blob is truncated");
  EXPECT_EQ(body_outcome(body_bytes(0, 0, 4294967295u, 12)), "sealed atom blob is truncated");
  // A dimension of 65535 needs 262140 bytes of floats, and the body has 40 bytes in all.
  EXPECT_EQ(body_outcome(body_bytes(65535, 0, 0, 40)), "sealed atom blob is truncated");
  EXPECT_EQ(body_outcome({}), "sealed atom blob is truncated");

  const float embedding[] = {1.5f, -2.0f};
  SecretBuffer encoded = encode_sealed_body(embedding, "hello", "{}");
  auto decoded = decode_sealed_body(encoded.span()).value();
  EXPECT_EQ(decoded.dim, 2);
  EXPECT_EQ(std::string(decoded.text.begin(), decoded.text.end()), "hello");
  EXPECT_EQ(std::string(decoded.payload.begin(), decoded.payload.end()), "{}");
}

TEST(SealedBody, UnsealVectorSplitsACheckedBody) {
  const float embedding[] = {1.5f, -0.0f, 3.25f};
  SecretBuffer body = encode_sealed_body(embedding, "text", R"({"p":1})");
  UnsealedVector unsealed = unseal_vector(body.span()).value();
  EXPECT_EQ(std::vector<float>(unsealed.vector.begin(), unsealed.vector.end()),
            (std::vector<float>{1.5f, -0.0f, 3.25f}));
  EXPECT_EQ(unsealed.text, "text");
  EXPECT_EQ(unsealed.payload_text, R"({"p":1})");

  // Bodies here are well formed in their layout, with an empty embedding, so an error can only
  // come from the checks on the text and payload.
  auto outcome = [](std::string_view text, std::string_view payload) {
    SecretBuffer bad = encode_sealed_body({}, text, payload);
    auto split = unseal_vector(bad.span());
    return split ? std::string("ok") : split.error().message();
  };
  // Both sections are invalid and the text is the one reported, which pins the order of the
  // checks.
  EXPECT_EQ(outcome("\xff", "\xff"), "sealed text is not valid UTF-8");
  // 0xC3 opens a two-byte UTF-8 sequence, and the closing quote after it is no continuation byte.
  EXPECT_EQ(outcome("t", "\"\xc3\""), "sealed payload is not valid UTF-8");
  // An empty payload passes although it is not JSON: this split checks the encoding and leaves
  // parsing to unseal_atom_row, which refuses the same payload.
  EXPECT_EQ(outcome("", ""), "ok");
  EXPECT_EQ(unseal_vector({}).error().message(), "sealed atom blob is truncated");
}

TEST(SealedBody, AtomKeyRowsDecodeStrictly) {
  auto outcome = [](std::int64_t id, Value slot, Value gen) {
    auto ref = decode_atom_key_row(id, slot, gen);
    return ref ? fmt::format("{} {} {}", ref->atom_id, ref->slot, ref->generation)
               : ref.error().message();
  };
  // 4294967295 is the largest slot a 32-bit number holds. Narrowed unchecked, 4294967296 would
  // become slot 0 and -1 would become slot 4294967295, naming some other atom's key.
  EXPECT_EQ(outcome(5, Value::integer(4294967295LL), Value::integer(3)), "5 4294967295 3");
  EXPECT_EQ(outcome(5, Value::integer(4294967296LL), Value::integer(3)),
            "atom 5 key_slot is out of range");
  EXPECT_EQ(outcome(5, Value::integer(-1), Value::integer(3)), "atom 5 key_slot is out of range");
  EXPECT_EQ(outcome(5, Value::integer(1), Value::integer(-1)),
            "atom 5 key generation is out of range");
  EXPECT_EQ(outcome(5, Value(), Value::integer(1)), "expected integer, got Null");
  // Text that looks like a number is refused rather than converted.
  EXPECT_EQ(outcome(5, Value::integer(1), Value::text("1")), "expected integer, got Text(\"1\")");
  EXPECT_EQ(outcome(-2, Value::integer(1), Value::integer(1)), "atom id -2 is out of range");

  // join_ids only formats: the negative id that the row decoder refuses is written out as it is.
  const std::int64_t ids[] = {3, -1, 7};
  EXPECT_EQ(join_ids(ids), "3,-1,7");
  EXPECT_EQ(join_ids({}), "");
}

TEST(SealedBody, ContainmentOfDecryptedPayloads) {
  sql::CancelPoll poll;
  auto j = [&](std::string_view text) { return sql::json_parse_text(text, poll).value(); };
  const sql::JsonValue doc = j(R"({"tags": ["a", "b"], "n": 1})");
  EXPECT_TRUE(json_contains(doc, j(R"({"tags": ["b"]})")));
  EXPECT_TRUE(json_contains(doc, j("{}")));
  // Inside an object a bare value does not match an array that holds it. Only at the top level, as
  // in the "a" case below, does an array contain a scalar.
  EXPECT_FALSE(json_contains(doc, j(R"({"tags": "a"})")));
  // The integer 1 and the real 1.0 count as different values.
  EXPECT_FALSE(json_contains(doc, j(R"({"n": 1.0})")));
  // A missing key is not the same as a key holding null.
  EXPECT_FALSE(json_contains(doc, j(R"({"x": null})")));
  EXPECT_TRUE(json_contains(j(R"(["a", "b"])"), j(R"("a")")));
  // Repeats are not counted: both "b" elements are satisfied by the one in the document.
  EXPECT_TRUE(json_contains(j(R"(["a", "b"])"), j(R"(["b", "b"])")));
  EXPECT_FALSE(json_contains(j(R"(["a", "b"])"), j(R"({"a": 1})")));
}

// Holds one encrypted region, "secrets", with id 1, whose key sits in a planted slot and whose row
// names that slot and its generation. Tests alter copies of row_ or erase the slot to break one
// side of that binding.
class EncryptedRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slot comes first, because the region row stores the slot number and generation it
    // returns.
    slot_ = memory_.plant_region_slot(1, region_key_);
    memory_.db().insert_region(1, "secrets", 2, "l2", "mock", true, Value::integer(slot_.slot),
                               Value::integer(static_cast<std::int64_t>(slot_.generation)));
    // Reads the row back as the engine would see it. The first value() fails on a load error, the
    // second when no such region exists.
    row_ = load_region_row_by_name(memory_.db().conn(), "secrets").value().value();
  }
  DatabaseCore& core() { return memory_.db().core(); }

  test::EncryptedMemory memory_;
  SecretKey32 region_key_ = test::EncryptedMemory::key_of(9);
  RegionSlotReservation slot_;
  RegionRow row_;
};

TEST_F(EncryptedRegion, UnsealsAnAtomThroughTheKeyChain) {
  auto planted =
      memory_.plant_atom(region_key_, 11, "remember me", R"({"k": [1, "v"]})", {0.5f, 1});
  // The chain runs from the region row to its slot, to the wrap key, which unwraps the atom key
  // kept in the atom's slot record, which in turn opens the sealed body.
  SecretKey32 wrap = open_region_content_key(core(), "secrets", row_).value();
  const std::uint32_t slots[] = {planted.key.slot};
  KeySlotRecord record = core().read_atom_slots(slots).value().front();
  auto content = unseal_atom_row(wrap.span(), record.wrapped_key, 11, planted.sealed);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->text, "remember me");
  std::string payload;
  ASSERT_TRUE(sql::write_json_text(content->payload, payload));
  // The spaces of the planted JSON are gone, since the payload is returned parsed and written out
  // anew.
  EXPECT_EQ(payload, R"({"k":[1,"v"]})");

  // The atom id is bound into the seal.
  auto other_id = unseal_atom_row(wrap.span(), record.wrapped_key, 12, planted.sealed);
  ASSERT_FALSE(other_id);
  EXPECT_EQ(other_id.error().kind(), MemoryError::Kind::Storage);
  EXPECT_EQ(other_id.error().message(),
            "region content failed authentication (wrong key or erased region)");
  // Another region's wrap key does not unwrap the atom key.
  SecretKey32 other_wrap = derive_atom_wrap_key(test::EncryptedMemory::key_of(1).span());
  // This fails one step earlier than the wrong id above: the atom key does not unwrap, so the
  // message is the unwrap's and not that of the content.
  auto wrong_key = unseal_atom_row(other_wrap.span(), record.wrapped_key, 11, planted.sealed);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message(), "key unwrap failed (AES-KW integrity check)");
}

TEST_F(EncryptedRegion, BadBodiesFailAfterOpening) {
  SecretKey32 wrap = open_region_content_key(core(), "secrets", row_).value();
  // Each call plants an atom of its own, sealed under the right keys and id. Opening therefore
  // succeeds and the error comes from the body inside.
  auto unseal = [&](std::int64_t id, std::string_view text, std::string_view payload) {
    auto planted = memory_.plant_atom(region_key_, id, text, payload);
    const std::uint32_t slots[] = {planted.key.slot};
    KeySlotRecord record = core().read_atom_slots(slots).value().front();
    auto content = unseal_atom_row(wrap.span(), record.wrapped_key, id, planted.sealed);
    return content ? std::string("ok") : content.error().message();
  };
  // rfind with position 0 tests for a prefix, leaving the parser's own detail after the colon free
  // to vary.
  EXPECT_EQ(unseal(20, "", "").rfind("sealed payload is invalid JSON: ", 0), 0u);
  EXPECT_EQ(unseal(21, "\xff", "null"), "sealed text is not valid UTF-8");
  EXPECT_EQ(unseal(22, "t", "\"\xc3\""), "sealed payload is not valid UTF-8");
  EXPECT_EQ(unseal(23, "t", "null"), "ok");
}

TEST_F(EncryptedRegion, LostBindingsReportTheRegionForgotten) {
  const std::string forgotten =
      "region 'secrets' has been forgotten: its content key was cryptographically erased";
  RegionRow generation_zero = row_;
  // Generation zero counts as no binding, like the missing slot below, and both read as an erased
  // key.
  generation_zero.rsk_gen = 0;
  EXPECT_EQ(check_region_key_binding(core(), "secrets", generation_zero).error().message(),
            forgotten);
  RegionRow unbound = row_;
  unbound.rsk_slot.reset();
  EXPECT_EQ(check_region_key_binding(core(), "secrets", unbound).error().message(), forgotten);
  // Rows ahead of their slot: the store is not the one that holds the key.
  RegionRow other_gen = row_;
  *other_gen.rsk_gen += 1;
  RegionRow other_region = row_;
  other_region.id = 2;
  for (const RegionRow& ahead : {other_gen, other_region}) {
    const std::string message =
        check_region_key_binding(core(), "secrets", ahead).error().message();
    EXPECT_NE(message.find("but region 'secrets' is bound to it"), std::string::npos) << message;
  }

  // The untouched row passes first, so the failure after the erasure can only be due to the
  // erasure.
  ASSERT_TRUE(check_region_key_binding(core(), "secrets", row_));
  {
    DeferredList deferred;
    ListenerContext context{deferred};
    ASSERT_TRUE(core().erase_region_slot(context, slot_.slot, 1, slot_.generation));
  }
  // row_ still names the old slot and generation. The verdict comes from the store, not from the
  // row.
  auto erased = open_region_content_key(core(), "secrets", row_);
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().kind(), MemoryError::Kind::RegionForgotten);
  EXPECT_EQ(erased.error().message(), forgotten);
}

// A missing store file is no erasure: the key may come back with the file.
TEST(EncryptedRegionStore, AMissingRegionKeyStoreIsNamed) {
  test::EncryptedMemory memory;
  RegionRow row;
  row.id = 1;
  row.encrypted = true;
  row.rsk_slot = 0;
  // The generation is nonzero so that the row counts as bound and the check gets as far as looking
  // for the store.
  row.rsk_gen = 1;
  auto missing = check_region_key_binding(memory.db().core(), "r", row);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MemoryError::Kind::Io);
  EXPECT_EQ(missing.error().message(),
            "the region key store " +
                region_store_path(memory.db().core().key_file_path()) +
                " is missing: region 'r' cannot be read until the file is put back");
}

TEST_F(EncryptedRegion, KeyLivenessFollowsTheSlotRecord) {
  auto a = memory_.plant_atom(region_key_, 31, "a", "null");
  auto b = memory_.plant_atom(region_key_, 32, "b", "null");
  auto c = memory_.plant_atom(region_key_, 33, "c", "null");
  {
    DeferredList deferred;
    ListenerContext context{deferred};
    // The field order differs between the two types: AtomSlotRef takes atom, slot, generation,
    // while AtomKeyRef below takes atom, generation, slot.
    const AtomSlotRef item{33, c.key.slot, c.key.generation};
    ASSERT_TRUE(core().erase_atom_slots(context, std::span(&item, 1)));
  }
  const AtomKeyRef refs[] = {
      {31, a.key.generation, a.key.slot},      // live
      {31, a.key.generation - 1, a.key.slot},  // the slot moved past the row
      {33, c.key.generation, c.key.slot},      // tombstoned
  };
  // One byte per reference, in the order asked. A row older than its slot and a tombstoned slot
  // are both plain zeros, not errors that would fail the whole read.
  EXPECT_EQ(read_atom_key_slots(core(), refs).value(), (std::vector<std::uint8_t>{1, 0, 0}));
  auto entries = read_atom_key_records(core(), refs).value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].live, 1);
  const std::uint32_t slots[] = {a.key.slot};
  EXPECT_EQ(entries[0].wrapped_key, core().read_atom_slots(slots).value().front().wrapped_key);
  EXPECT_EQ(entries[2].live, 0);
  // A record behind the row, or another atom's, is no erasure: the store is
  // not the one holding the rows' keys, and the read says so.
  for (const AtomKeyRef& behind : {AtomKeyRef{31, a.key.generation + 1, a.key.slot},
                                   AtomKeyRef{99, b.key.generation, b.key.slot}}) {
    const std::string refused = read_atom_key_slots(core(), {&behind, 1}).error().message();
    EXPECT_NE(refused.find("'" + core().atom_store().path() + "'"), std::string::npos) << refused;
    // Both readers must refuse with the same words, so a caller sees one diagnosis whichever it
    // uses.
    EXPECT_EQ(read_atom_key_records(core(), {&behind, 1}).error().message(), refused);
  }

  const sql::Row rows[] = {
      {Value::integer(31), Value::integer(a.key.slot),
       Value::integer(static_cast<std::int64_t>(a.key.generation))},
      {Value::integer(32), Value::integer(b.key.slot),
       Value::integer(static_cast<std::int64_t>(b.key.generation))},
  };
  // The 1 and 2 are the columns of slot and generation; the atom id is taken from column 0.
  EXPECT_EQ(load_atom_keys_for_rows(core(), rows, 1, 2).value(), (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(collect_key_rows(core(), rows, 1, 2).value().size(), 2u);
  const sql::Row bad[] = {{Value::text("31"), Value::integer(0), Value::integer(0)}};
  EXPECT_EQ(collect_key_rows(core(), bad, 1, 2).error().message(),
            "expected integer, got Text(\"31\")");
}

TEST(EncryptedRegionStore, EmptyKeyListsTouchNoStoreAndAMissingStoreIsNamed) {
  test::EncryptedMemory memory;
  DatabaseCore& core = memory.db().core();
  // No atom was planted, so the store file does not exist, as the reads further down show. An
  // empty list still succeeds because it returns before the store is needed.
  EXPECT_TRUE(read_atom_key_slots(core, {}).value().empty());
  EXPECT_TRUE(read_atom_key_records(core, {}).value().empty());
  const AtomKeyRef refs[] = {{1, 1, 0}};
  const std::string missing = "the atom key store " + atom_store_path(core.key_file_path()) +
                              " is missing: the atoms of encrypted regions cannot be read until "
                              "the file is put back";
  EXPECT_EQ(read_atom_key_slots(core, refs).error().message(), missing);
  EXPECT_EQ(read_atom_key_records(core, refs).error().message(), missing);
}

}  // namespace
}  // namespace orvanta::mem
