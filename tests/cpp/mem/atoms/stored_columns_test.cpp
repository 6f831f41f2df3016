// Stored-column decoding: each decoder's accepted values and its fixed
// messages, region rows, table names and the plaintext atom row decoder.
#include "mem/atoms/stored_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "mem/memory_fixture.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/region_rows.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/value_extensions.h"

namespace orvanta::mem {
namespace {

using sql::Value;

// Renders a decoder's result as text, or its error message.
template <class T>
std::string outcome(const Result<T, MemoryError>& result,
                    std::function<std::string(const T&)> show) {
  // The message is taken only from a failed result and show runs only on a good one, so one table
  // column can hold accepted values and refusals alike. Callers spell out T because a lambda does
  // not deduce through std::function; with T given, the lambda simply converts.
  return result ? show(*result) : "error: " + result.error().message();
}

std::string json_text(const sql::JsonValue& value) {
  std::string out;
  // A failed write is recorded but does not stop the test, so the caller still gets whatever text
  // was written up to then.
  EXPECT_TRUE(sql::write_json_text(value, out));
  return out;
}

TEST(StoredColumns, DecodersAcceptAndRefuseByTheTable) {
  // Text is shown in quotes so that an empty string stays visible in the table, and floats are
  // printed after narrowing, so lost precision shows up in the expected column.
  auto f32 = [](const float& v) { return fmt::format("{}", v); };
  auto text = [](const std::string& v) { return "\"" + v + "\""; };
  auto micros = [](const std::int64_t& v) { return fmt::format("{}", v); };
  auto flag = [](const bool& v) { return std::string(v ? "true" : "false"); };
  // NaN compares false with everything, so a plain "below minimum or above maximum" check would
  // let it through. It therefore has its own case beside both infinities.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string got;
    std::string expected;
  };
  // Null is read as the empty text, 0 or timestamp 0, but a flag refuses it. 16777217 is 2^24 + 1,
  // which a float cannot hold, so it is accepted and rounds to 16777216; 1e39 is finite as a
  // double but above the float maximum of about 3.4e38, so it is refused. A Real is refused as a
  // timestamp even when it is a whole number.
  const Case cases[] = {
      {outcome<std::string>(decode_stored_text(Value()), text), "\"\""},
      {outcome<std::string>(decode_stored_text(Value::text("hi")), text), "\"hi\""},
      {outcome<std::string>(decode_stored_text(Value::integer(5)), text),
       "error: stored text has unexpected type: Integer(5)"},
      {outcome<float>(decode_stored_f32(Value()), f32), "0"},
      {outcome<float>(decode_stored_f32(Value::real(1.5)), f32), "1.5"},
      {outcome<float>(decode_stored_f32(Value::integer(16777217)), f32), "16777216"},
      {outcome<float>(decode_stored_f32(Value::real(1e39)), f32),
       "error: stored number is outside the finite f32 range: "
       "1000000000000000000000000000000000000000"},
      {outcome<float>(decode_stored_f32(Value::real(nan)), f32),
       "error: stored number is outside the finite f32 range: NaN"},
      {outcome<float>(decode_stored_f32(Value::real(inf)), f32),
       "error: stored number is outside the finite f32 range: inf"},
      {outcome<float>(decode_stored_f32(Value::real(-inf)), f32),
       "error: stored number is outside the finite f32 range: -inf"},
      {outcome<float>(decode_stored_f32(Value::text("1")), f32),
       "error: stored number has unexpected type: Text(\"1\")"},
      {outcome<bool>(decode_stored_flag(Value::integer(1)), flag), "true"},
      {outcome<bool>(decode_stored_flag(Value::integer(2)), flag),
       "error: stored boolean must be INTEGER 0 or 1, got Integer(2)"},
      {outcome<bool>(decode_stored_flag(Value::text("1")), flag),
       "error: stored boolean must be INTEGER 0 or 1, got Text(\"1\")"},
      {outcome<bool>(expect_flag(Value(), "encrypted"), flag),
       "error: stored encrypted must be INTEGER 0 or 1, got Null"},
      {outcome<std::int64_t>(decode_stored_timestamp(Value::integer(42)), micros), "42"},
      {outcome<std::int64_t>(decode_stored_timestamp(Value::timestamp(42)), micros), "42"},
      {outcome<std::int64_t>(decode_stored_timestamp(Value()), micros), "0"},
      {outcome<std::int64_t>(decode_stored_timestamp(Value::real(1)), micros),
       "error: stored timestamp has unexpected type: Real(1.0)"},
      {outcome<std::int64_t>(expect_integer(Value::blob({1, 2})), micros),
       "error: expected integer, got Blob([1, 2])"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every row that differs.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);

  // The nullable decoder keeps Null apart as nullopt, where decode_stored_timestamp turns it into
  // 0. A time before zero, such as -5, passes through unchanged.
  EXPECT_EQ(decode_nullable_timestamp(Value()).value(), std::nullopt);
  EXPECT_EQ(decode_nullable_timestamp(Value::timestamp(-5)).value(), -5);
  EXPECT_EQ(decode_nullable_timestamp(Value::text("x")).error().message(),
            "expected nullable stored timestamp, got Text(\"x\")");
  EXPECT_EQ(expect_text(Value()).error().message(), "expected text, got Null");
  EXPECT_EQ(expect_blob(Value::text("x")).error().message(), "expected blob, got Text(\"x\")");
}

TEST(StoredColumns, PayloadsAndMetadata) {
  EXPECT_TRUE(decode_stored_payload(Value()).value().is_null());
  // The expected text has its keys in order and no spaces, unlike the input, so payloads are
  // compared in this normal form and not by their stored spelling.
  EXPECT_EQ(json_text(decode_stored_payload(Value::text(R"({"b":1, "a":[true]})")).value()),
            R"({"a":[true],"b":1})");
  EXPECT_EQ(decode_stored_payload(Value::integer(1)).error().message(),
            "stored payload has unexpected type: Integer(1)");
  // rfind with start position 0 can only match at the beginning, so it returns 0 exactly when the
  // message starts with this prefix. The parser's own detail after the prefix is left free to
  // change.
  EXPECT_EQ(decode_stored_payload(Value::jsonb({0x80}))
                .error()
                .message()
                .rfind("stored payload is invalid JSON: ", 0),
            0u);
  EXPECT_EQ(decode_stored_payload(Value::text("{"))
                .error()
                .message()
                .rfind("stored payload is invalid JSON: ", 0),
            0u);

  // Absent metadata is an empty object and no error. "[1]" is valid JSON of the wrong shape and
  // "nope" is not JSON at all, and each has its own message.
  EXPECT_TRUE(parse_region_metadata(std::nullopt).value().empty());
  EXPECT_EQ(parse_region_metadata("[1]").error().message(),
            "memory region metadata must be a JSON object");
  EXPECT_EQ(parse_region_metadata("nope").error().message().rfind(
                "memory region metadata is malformed JSON: ", 0),
            0u);
  // Metric names are matched by case: "L2" is refused here, while the region rows below are
  // accepted with "l2".
  EXPECT_EQ(parse_stored_metric("L2").error().message(), "unknown stored metric 'L2'");
  EXPECT_EQ(parse_stored_metric("inner").value(), EmbeddingMetric::Inner);
}

// A stored JSONB payload decodes to the tree its text form parses to (the
// road the reads took before they read the stored form itself).
TEST(StoredColumns, JsonbPayloadsDecodeAsTheirTextParses) {
  // The documents cover where the two roads could part: negative zero, exponents, an integer above
  // the int64 maximum, the int64 minimum, escapes with a surrogate pair, a repeated key, deep
  // nesting, and scalars at the top level.
  const char* documents[] = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})",
      R"({"n":-0,"r":1.5e300,"s":0.1,"t":1e-7,"u":12345678901234567890,"v":-9223372036854775808})",
      R"({"esc":"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","empty":"","arr":[],"obj":{}})",
      R"({"a":1,"a":2})",
      R"([1,[2,[3,[4,{"deep":[5]}]]]])",
      R"("just text")",
      R"(42)",
      R"(null)",
  };
  for (const char* document : documents) {
    sql::CancelPoll poll;
    const sql::JsonValue tree = sql::json_parse_text(document, poll).value();
    sql::Bytes stored;
    ASSERT_TRUE(sql::jsonb_encode(tree, stored, poll)) << document;
    // The text is made from the encoded bytes and not from the literal above, so both decodes
    // below start from the same stored value.
    const std::string text = sql::ext::jsonb_to_text(stored, nullptr).value();
    const sql::JsonValue direct = decode_stored_payload(Value::jsonb(stored)).value();
    const sql::JsonValue parsed = decode_stored_payload(Value::text(text)).value();
    // Equal text gives a readable difference when it fails; the tree comparison after it also
    // catches values that differ but would print alike.
    EXPECT_EQ(json_text(direct), json_text(parsed)) << document;
    EXPECT_TRUE(direct == parsed) << document;
  }
}

TEST(StoredColumns, RegionRowsDecodeStrictly) {
  // The fourth and fifth columns are fixed because no case here varies them. Slot and generation
  // default to Null, so a case spells out only the columns it is about.
  auto row = [](Value id, Value dim, Value metric, Value slot = Value(), Value gen = Value()) {
    return std::vector<Value>{std::move(id),    std::move(dim),    std::move(metric),
                              Value::text("m"), Value::integer(1), std::move(slot),
                              std::move(gen)};
  };
  auto message = [](std::vector<Value> columns) {
    auto decoded = decode_region_row(columns);
    return decoded ? std::string("ok") : decoded.error().message();
  };
  // The slot must fit 32 unsigned bits: 4294967295 passes and 4294967296 is refused. Messages
  // carry the row's id even when the id itself is the bad cell, as in "row -1". A row of the wrong
  // width gets a message without table or id.
  const std::pair<std::vector<Value>, std::string> cases[] = {
      {row(Value::integer(1), Value::integer(8), Value::text("l2"), Value::integer(4294967295LL),
           Value::integer(0)),
       "ok"},
      {row(Value::integer(1), Value::integer(8), Value::text("l2"), Value::integer(4294967296LL)),
       "memory table 'memory_regions' row 1: rsk_slot out of range"},
      {row(Value::integer(1), Value::integer(8), Value::text("l2"), Value::text("4")),
       "memory table 'memory_regions' row 1: expected integer rsk_slot, got Text(\"4\")"},
      {row(Value::integer(1), Value::integer(8), Value::text("l2"), Value(), Value::integer(-1)),
       "memory table 'memory_regions' row 1: key generation out of range"},
      {row(Value::integer(1), Value::integer(8), Value::text("l2"), Value(), Value::real(1)),
       "memory table 'memory_regions' row 1: expected integer key generation, got Real(1.0)"},
      {row(Value::integer(-1), Value::integer(8), Value::text("l2")),
       "memory table 'memory_regions' row -1: stored region id -1 is out of range"},
      {row(Value::integer(1), Value::integer(65536), Value::text("l2")),
       "memory table 'memory_regions' row 1: stored embedding_dim out of range"},
      {row(Value::integer(1), Value::integer(-1), Value::text("l2")),
       "memory table 'memory_regions' row 1: stored embedding_dim out of range"},
      {row(Value::integer(1), Value::integer(8), Value::text("L2")),
       "memory table 'memory_regions' row 1: unknown stored metric 'L2'"},
      {row(Value::integer(1), Value::integer(8), Value::integer(1)),
       "memory table 'memory_regions' row 1: expected text, got Integer(1)"},
      {std::vector<Value>(6), "region row has 6 columns, expected 7"},
  };
  for (const auto& [columns, expected] : cases) EXPECT_EQ(message(columns), expected);

  // The name depends only on these three arguments, so equal arguments name the same table. Only
  // an encrypted one gets a suffix; the plaintext name ends with the metric.
  EXPECT_EQ(atom_table_name(3, EmbeddingMetric::Inner, true), "memory_atoms_d3_inner_enc");
  EXPECT_EQ(atom_table_name(384, EmbeddingMetric::Cosine, false), "memory_atoms_d384_cosine");
}

TEST(StoredColumns, RegionLookupsByNameAndId) {
  test::MemoryDatabase db(test::MemoryDatabase::in_memory());
  db.insert_region(7, "notes", 16, "cosine", "mock", true, Value::integer(2), Value::integer(5),
                   Value::text(R"({"k": 1})"));
  auto found = load_region_row_by_name(db.conn(), "notes");
  // There are two layers to check: the outer result fails when the read fails, and the inner
  // optional is empty when no row has the name. Both must hold before the row is dereferenced; an
  // unknown name such as "other" is a success with no value.
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, 7);
  EXPECT_EQ((*found)->embedding_dim, 16);
  EXPECT_TRUE((*found)->encrypted);
  EXPECT_EQ((*found)->rsk_slot, 2u);
  EXPECT_EQ((*found)->rsk_gen, 5u);
  EXPECT_FALSE(load_region_row_by_name(db.conn(), "other").value().has_value());

  // The metadata was inserted as {"k": 1} and comes back without the space, so compare it in
  // normalised form.
  EXPECT_EQ(load_region_metadata(db.conn(), 7).value(), std::optional<std::string>(R"({"k":1})"));
  EXPECT_EQ(load_region_metadata(db.conn(), 8).value(), std::nullopt);
  // A NULL metadata column gives the same nullopt as the missing region 8 above, so a caller
  // cannot tell the two apart from this result.
  db.exec("UPDATE memory_regions SET metadata = NULL WHERE id = 7");
  EXPECT_EQ(load_region_metadata(db.conn(), 7).value(), std::nullopt);
}

std::vector<Value> atom_row() {
  // The cells are, in order: id, kind, payload, text, importance, confidence, immutable,
  // created_at and expires_at. The tests below overwrite cells by index, 3 for the text and 6 for
  // the flag, so a change of order here must be carried into them.
  return {Value::integer(4), Value::text("fact"),  Value::text(R"({"tag":"x"})"),
          Value(),           Value::real(0.5),     Value::integer(1),
          Value::integer(0), Value::timestamp(10), Value()};
}

TEST(StoredColumns, AtomRowsDecodeAndCharge) {
  UnsealedAtom atom = decode_atom_row(atom_row()).value();
  EXPECT_EQ(atom.id, 4);
  EXPECT_EQ(atom.kind, "fact");
  // The text cell is Null and reads as empty, the integer confidence 1 widens to 1.0, and a Null
  // expiry stays absent instead of becoming 0.
  EXPECT_EQ(atom.text, "");
  EXPECT_EQ(atom.importance, 0.5f);
  EXPECT_EQ(atom.confidence, 1.0f);
  EXPECT_FALSE(atom.immutable);
  EXPECT_EQ(atom.created_at, 10);
  EXPECT_FALSE(atom.expires_at);
  EXPECT_EQ(json_text(atom.payload), R"({"tag":"x"})");

  std::vector<Value> short_row = atom_row();
  short_row.pop_back();
  short_row.push_back(Value());  // 9 values still
  short_row.push_back(Value());  // a 10th is ignored
  EXPECT_TRUE(decode_atom_row(short_row));
  // Nine cells are the minimum; with eight the row is refused for its shape.
  short_row.resize(8);
  EXPECT_EQ(decode_atom_row(short_row).error().message(), "unexpected fetched row shape");

  std::vector<Value> bad_flag = atom_row();
  bad_flag[6] = Value::integer(2);
  EXPECT_EQ(decode_atom_row(bad_flag).error().message(),
            "stored boolean must be INTEGER 0 or 1, got Integer(2)");

  // 4 ("fact") + 0 + 16+1+3 (object) + 16+1 ("x") = 41 bytes.
  auto tight = std::make_shared<ReadBudget>();
  // The item limit is one byte below the cost of 41 while 1000 bytes remain in total, so only the
  // per-item limit can be what refuses the row.
  tight->max_value = 40;
  tight->remaining.store(1000);
  // The decoder takes no budget argument; it charges the one this scope installs, for as long as
  // the scope lives. The decodes above ran before it and so were not held to this limit.
  BudgetScope scope(BudgetStack::Rows, tight);
  auto refused = decode_atom_row(atom_row());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "memory read limit exceeded: item is 41 bytes, per-item limit is 40 bytes, 1000 bytes "
            "remain");
  // A refused charge takes nothing from the shared remainder, which is still the full 1000.
  EXPECT_EQ(tight->remaining.load(), 1000u);
}

// Decoding into a record that held another atom gives what a fresh decode
// gives; a row that fails (a bad cell, a refused charge) leaves the record
// wiped, also one that is not wiped on release.
TEST(StoredColumns, AtomRowsDecodedIntoARecordReplaceItOrWipeIt) {
  // Every field set here differs from what atom_row() gives, so a value left over from the old
  // record would show.
  const auto held = [] {
    UnsealedAtom atom;
    atom.wipe_on_release = false;
    atom.kind = "an older kind, long enough for the heap";
    atom.text = "an older text, long enough for the heap";
    atom.payload = decode_stored_payload(Value::text(R"({"old":"secret"})")).value();
    atom.id = 99;
    atom.expires_at = 5;
    return atom;
  };
  UnsealedAtom atom = held();
  ASSERT_TRUE(decode_atom_row_into(atom_row(), atom));
  const UnsealedAtom fresh = decode_atom_row(atom_row()).value();
  EXPECT_EQ(atom.id, fresh.id);
  EXPECT_EQ(atom.kind, fresh.kind);
  EXPECT_EQ(atom.text, fresh.text);
  EXPECT_EQ(json_text(atom.payload), json_text(fresh.payload));
  // The old record expired at 5 and the new row's expiry is Null, so a decoder that wrote only the
  // cells with a value would leave 5 behind.
  EXPECT_EQ(atom.expires_at, fresh.expires_at);
  // The flag belongs to the record and not to the row, so decoding must leave the caller's choice
  // as it was.
  EXPECT_FALSE(atom.wipe_on_release);

  std::vector<Value> bad_flag = atom_row();
  bad_flag[6] = Value::integer(2);
  std::vector<Value> with_text = atom_row();
  // The text adds 25 bytes to the 41 counted in the test above, 66 in all, so the limit of 40
  // refuses a row whose cells are all valid.
  with_text[3] = Value::text("a text the charge refuses");
  auto tight = std::make_shared<ReadBudget>();
  tight->max_value = 40;
  tight->remaining.store(1000);
  struct Case {
    std::vector<Value> row;
    bool budget;
  };
  for (const Case& c : {Case{bad_flag, false}, Case{with_text, true}}) {
    // The optional lets the budget cover the second case only, and it ends with each pass. The
    // first case must fail on its bad flag alone, with no limit in play.
    std::optional<BudgetScope> scope;
    if (c.budget) scope.emplace(BudgetStack::Rows, tight);
    // The record is filled again on each pass because the failed decode before it left it wiped;
    // without this the second case would pass on an already empty record.
    atom = held();
    ASSERT_FALSE(decode_atom_row_into(c.row, atom));
    EXPECT_TRUE(atom.kind.empty());
    EXPECT_TRUE(atom.text.empty());
    EXPECT_TRUE(atom.payload.is_null());
  }
}

TEST(StoredColumns, WipingClearsTextsAndPayloadStrings) {
  std::string secret = "a fairly long secret that lives on the heap";
  wipe_string(secret);
  EXPECT_TRUE(secret.empty());
  // Small, wider than the walker's fixed stack, and nested to the limit.
  std::string wide = "[";
  // The comma goes before each element but the first, giving ["0 secret","1 secret",...] with 300
  // strings side by side.
  for (int i = 0; i < 300; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + " secret\"";
  wide += "]";
  std::string deep;
  // Each pass opens two levels, an object and an array, so half of kJsonMaxDepth passes are enough
  // to reach the limit. The closing loop must run equally often, or the text does not parse.
  for (int i = 0; i < sql::kJsonMaxDepth / 2; ++i) deep += R"({"k":[1,)";
  deep += "\"bottom\"";
  for (int i = 0; i < sql::kJsonMaxDepth / 2; ++i) deep += "]}";
  for (const std::string& text :
       {std::string(R"({"key": ["secret text", {"inner": 12.5}]})"), wide, deep}) {
    sql::CancelPoll poll;
    auto parsed = sql::json_parse_text(text, poll);
    // Only the first 40 characters are printed, as the wide and deep texts are very long.
    ASSERT_TRUE(parsed.has_value()) << text.substr(0, 40);
    sql::JsonValue payload = std::move(*parsed);
    wipe_json(payload);
    // A wiped payload ends as JSON null, not as an empty array or object.
    EXPECT_TRUE(payload.is_null());
  }
}

}  // namespace
}  // namespace orvanta::mem
