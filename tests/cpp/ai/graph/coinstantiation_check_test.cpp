// The audit record: its verdict rule, canonical bytes, hash and payload.
#include "ai/graph/coinstantiation_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "ai/graph/payload_views.h"
#include "sql/json/jsonb.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {
namespace {

// Follows one record from creation through hashing to storage and back. The create function
// derives the verdict and leaves the timestamp and both hashes for the caller, who must set the
// timestamp and prev_hash before compute_hash, since both are hashed, and store this_hash last.
// The tests pin the byte encoding behind the hash, then send the payload through two readers:
// view_audit_payload, which accepts only the strict form and otherwise returns nothing, and
// from_payload, which tolerates several bad members. The helpers parse and jsonb_of turn JSON text
// into a tree and a tree into stored bytes.
TEST(CoInstantiationCheck, VerdictFollowsFromTheInputs) {
  struct Case {
    bool provenance, satisfied;
    std::uint32_t count, bound;
    CheckVerdict verdict;
  };
  // The bound is inclusive: a count of 3 against 3 passes and 4 against 3 is drift. A missing
  // provenance or unmet constraint outranks the counts, so 9 against 3 without provenance is a
  // violation, not drift.
  const Case cases[] = {
      {true, true, 3, 3, CheckVerdict::Pass},       {true, true, 4, 3, CheckVerdict::Drift},
      {true, true, 0, 0, CheckVerdict::Pass},       {false, true, 0, 3, CheckVerdict::Violation},
      {false, true, 9, 3, CheckVerdict::Violation}, {true, false, 0, 3, CheckVerdict::Violation},
  };
  for (const Case& c : cases) {
    const auto check = CoInstantiationCheck::create("a", 1, 2, c.provenance, c.satisfied, c.count,
                                                    c.bound);
    EXPECT_EQ(check.verdict, c.verdict) << c.provenance << c.satisfied << c.count << c.bound;
    EXPECT_EQ(check.version, 1u);
    EXPECT_EQ(check.timestamp_micros, 0u);
    EXPECT_TRUE(check.prev_hash.empty() && check.this_hash.empty());
  }
}

TEST(CoInstantiationCheck, EncodingByteTable) {
  // The integers have distinct bytes so that a wrong byte order shows: 0x0102030405060708 must
  // come out as 8, 7, 6 down to 1, lowest byte first.
  CoInstantiationCheck check =
      CoInstantiationCheck::create("act", 0x0102030405060708, 9, true, false, 0x11223344, 5);
  check.timestamp_micros = 0x0A0B0C0D0E0F1011;
  check.prev_hash = "ab";
  // This text must not appear in the expected bytes: a hash that covered its own field could not
  // be recomputed once stored there.
  check.this_hash = "ignored";
  const std::vector<std::uint8_t> expected = {
      1, 0, 0, 0,                          // version
      3, 0, 0, 0, 0, 0, 0, 0,              // length of action_id
      'a', 'c', 't',                       // action_id
      8, 7, 6, 5, 4, 3, 2, 1,              // goal_ref
      9, 0, 0, 0, 0, 0, 0, 0,              // self_model_ref
      1,                                   // has_provenance
      0,                                   // constraints_satisfied
      1,                                   // verdict: violation
      0x44, 0x33, 0x22, 0x11,              // drift_count
      5, 0, 0, 0,                          // drift_bound
      0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,  // timestamp_micros
      2, 0, 0, 0, 0, 0, 0, 0,              // length of prev_hash
      'a', 'b',                            // prev_hash
  };
  EXPECT_EQ(check.encode(), expected);
  // The fixed part is 4 for the version, 8 + 8 + 8 for the first length and the two refs, 3 single
  // bytes, 4 + 4 for the drift numbers and 8 + 8 for the timestamp and second length, 55 in all;
  // "act" and "ab" add 3 and 2.
  EXPECT_EQ(expected.size(), 55u + 3 + 2);
  // Empty texts still write their 8-byte lengths, so a default record is exactly the fixed part.
  EXPECT_EQ(CoInstantiationCheck().encode().size(), 55u);
}

TEST(CoInstantiationCheck, HashCoversEveryFieldButItsOwn) {
  CoInstantiationCheck base = CoInstantiationCheck::create("step-1", 10, 20, true, true, 1, 3);
  base.timestamp_micros = 1'700'000'000'000'000;
  base.prev_hash = std::string(64, 'a');
  const std::string hash = base.compute_hash();
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  using Edit = std::function<void(CoInstantiationCheck&)>;
  // Each edit changes one field without deriving the verdict again, so the verdict byte has to
  // count by itself. In the last entry "step-1" and 64 letters become "step-1a" and 63: the same
  // 70 characters joined, told apart only by the length prefixes 7 and 63 instead of 6 and 64.
  const std::pair<const char*, Edit> edits[] = {
      {"version", [](auto& c) { c.version = 2; }},
      {"action_id", [](auto& c) { c.action_id = "step-2"; }},
      {"goal_ref", [](auto& c) { c.goal_ref = 11; }},
      {"self_model_ref", [](auto& c) { c.self_model_ref = 21; }},
      {"has_provenance", [](auto& c) { c.has_provenance = false; }},
      {"constraints_satisfied", [](auto& c) { c.constraints_satisfied = false; }},
      {"verdict", [](auto& c) { c.verdict = CheckVerdict::Drift; }},
      {"drift_count", [](auto& c) { c.drift_count = 2; }},
      {"drift_bound", [](auto& c) { c.drift_bound = 4; }},
      {"timestamp_micros", [](auto& c) { c.timestamp_micros += 1; }},
      {"prev_hash", [](auto& c) { c.prev_hash.back() = 'b'; }},
      // Bytes moved between the two texts keep the concatenation but not the lengths.
      {"text boundary", [](auto& c) { c.action_id += "a"; c.prev_hash.pop_back(); }},
  };
  for (const auto& [name, edit] : edits) {
    CoInstantiationCheck changed = base;
    edit(changed);
    EXPECT_NE(changed.compute_hash(), hash) << name;
  }
  // Storing the hash in the record leaves it unchanged, which is what lets a reader recompute and
  // compare it later.
  CoInstantiationCheck filled = base;
  filled.this_hash = hash;
  EXPECT_EQ(filled.compute_hash(), hash);
}

// The text must be valid JSON, as the tree is moved out of the result right after the check.
// EXPECT is used because ASSERT macros need a function that returns void.
sql::JsonValue parse(std::string_view text) {
  sql::CancelPoll poll;
  auto tree = sql::json_parse_text(text, poll);
  EXPECT_TRUE(tree.has_value()) << text;
  return std::move(*tree);
}

sql::Bytes jsonb_of(const sql::JsonValue& tree) {
  sql::Bytes out;
  sql::CancelPoll poll;
  EXPECT_TRUE(sql::jsonb_encode(tree, out, poll).has_value());
  return out;
}

// The stored payload read in place gives the record's hashed fields and its
// hash; one not written by the chain is left to the tree road.
TEST(CoInstantiationCheck, PayloadReadInPlace) {
  // The action id holds a non-ASCII letter, so the in-place reader must return its UTF-8 bytes
  // unchanged for the encodings to match.
  CoInstantiationCheck check = CoInstantiationCheck::create("run é", 4, 5, true, false, 6, 3);
  check.version = 1;
  check.timestamp_micros = 1'700'000'000'000'000;
  check.prev_hash = std::string(64, 'c');
  check.this_hash = check.compute_hash();
  const sql::Bytes stored = jsonb_of(check.to_payload());
  const std::optional<AuditPayloadView> view = view_audit_payload(stored);
  ASSERT_TRUE(view.has_value());
  // Comparing encodings checks all the hashed fields at once; this_hash is not among them and
  // needs its own check.
  EXPECT_EQ(view->fields.encode(), check.encode());
  EXPECT_EQ(view->this_hash, check.this_hash);
  EXPECT_TRUE(view->fields.hashes_to(check.this_hash));
  // The comparison is exact: the same digits in upper case, or with the first one cut off, do not
  // match.
  std::string upper = check.this_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(view->fields.hashes_to(upper));
  EXPECT_FALSE(view->fields.hashes_to(check.this_hash.substr(1)));
  // An encoding past the stack room hashes the same way.
  CoInstantiationCheck long_text = check;
  // With 600 characters here and 64 in prev_hash the encoding takes 55 + 600 + 64 = 719 bytes.
  long_text.action_id = std::string(600, 'x');
  EXPECT_TRUE(long_text.fields().hashes_to(long_text.compute_hash()));

  std::string text;
  ASSERT_TRUE(sql::write_json_text(check.to_payload(), text).has_value());
  // Each replacement keeps the JSON valid, so the refusal comes from the view and not from the
  // parser. They cover an extra member, a negative or fractional number, a number in place of a
  // boolean, an unknown verdict, a renamed member and a null text.
  const std::pair<std::string, std::string> left_to_the_tree[] = {
      {"\"version\":1}", "\"version\":1,\"zz\":0}"},
      {"\"version\":1", "\"version\":-1"},
      {"\"drift_count\":6", "\"drift_count\":6.0"},
      {"\"has_provenance\":true", "\"has_provenance\":1"},
      {"\"verdict\":\"violation\"", "\"verdict\":\"ok\""},
      {"\"this_hash\":", "\"this_hashes\":"},
      {"\"prev_hash\":\"", "\"prev_hash\":null,\"x\":\""},
  };
  for (const auto& [from, to] : left_to_the_tree) {
    std::string edited = text;
    // If the payload's spelling changes, this stops the test before replace is called with npos,
    // which would throw.
    ASSERT_NE(edited.find(from), std::string::npos) << from;
    edited.replace(edited.find(from), from.size(), to);
    EXPECT_FALSE(view_audit_payload(jsonb_of(parse(edited))).has_value()) << edited;
  }
}

TEST(CoInstantiationCheck, PayloadRoundTripAndReadingRules) {
  CoInstantiationCheck check = CoInstantiationCheck::create("run", 4, 5, true, true, 6, 3);
  check.timestamp_micros = 123;
  check.prev_hash = "p";
  check.this_hash = "t";
  std::string text;
  ASSERT_TRUE(sql::write_json_text(check.to_payload(), text).has_value());
  EXPECT_EQ(text,
            "{\"action_id\":\"run\",\"constraints_satisfied\":true,\"drift_bound\":3,"
            "\"drift_count\":6,\"goal_ref\":4,\"has_provenance\":true,\"prev_hash\":\"p\","
            "\"self_model_ref\":5,\"this_hash\":\"t\",\"timestamp_micros\":123,"
            "\"verdict\":\"drift\",\"version\":1}");
  auto back = CoInstantiationCheck::from_payload(check.to_payload());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->encode(), check.encode());
  EXPECT_EQ(back->this_hash, "t");

  // Lenient members fall back; the four required ones fail in reading order.
  auto lenient = CoInstantiationCheck::from_payload(parse(
      R"({"version":-1,"action_id":"a","goal_ref":1,"self_model_ref":2,"has_provenance":1,
          "verdict":"pass","drift_count":4294967297,"drift_bound":2.0,"timestamp_micros":"9",
          "prev_hash":7})"));
  ASSERT_TRUE(lenient.has_value());
  // A negative version is not read as an unsigned number and falls back to 0, not to the current
  // version 1.
  EXPECT_EQ(lenient->version, 0u);
  EXPECT_FALSE(lenient->has_provenance);
  // 4294967297 is 2^32 + 1, so 1 remains.
  EXPECT_EQ(lenient->drift_count, 1u);  // low 32 bits
  // Written as 2.0, the bound does not count as an integer and becomes 0 rather than 2.
  EXPECT_EQ(lenient->drift_bound, 0u);
  EXPECT_EQ(lenient->timestamp_micros, 0u);
  EXPECT_EQ(lenient->prev_hash, "");

  // Each payload gets one member further than the last, so the message names the first one that
  // fails. An array counts as lacking action_id, a negative goal_ref is reported as missing, and
  // verdict names are case-sensitive.
  const std::pair<const char*, const char*> failures[] = {
      {"[]", "malformed audit payload: missing string 'action_id'"},
      {R"({"action_id":"a","goal_ref":-1})", "malformed audit payload: missing integer 'goal_ref'"},
      {R"({"action_id":"a","goal_ref":1})",
       "malformed audit payload: missing integer 'self_model_ref'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2})",
       "malformed audit payload: missing string 'verdict'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"Pass"})",
       "malformed audit payload: unknown verdict 'Pass'"},
  };
  for (const auto& [payload, message] : failures) {
    auto read = CoInstantiationCheck::from_payload(parse(payload));
    ASSERT_FALSE(read.has_value()) << payload;
    EXPECT_EQ(read.error().message(), message);
  }
}

}  // namespace
}  // namespace orvanta::ai
