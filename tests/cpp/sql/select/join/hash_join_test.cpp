// hash_join over one key column: the key table's candidates, confirmed by SQL
// equality, give exactly the pairs a nested loop over eval_equals gives, for
// the cross-type, collation and interval rules; and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "sql/eval/collation.h"
#include "sql/select/join/hash_join.h"

namespace orvanta::sql::select {
namespace {

// The same inputs are joined twice, once by hash_join and once by a plain nested loop over
// eval_equals, and the resulting pairs are compared as text. Each pair is written as left
// position, colon, right position, so duplicates and order show as well as membership. The short
// helpers build typed values for the case table. When the join fails, the error message replaces
// the pairs, which is how the cancellation test reads its outcome.
Value txt(const char* s) { return Value::text(s); }
Value num(std::int64_t v) { return Value::integer(v); }
// The cast result is dereferenced unchecked, so the text must be a valid date.
Value day(const char* s) { return *Value::cast(Value::text(s), DataType(TypeTag::Date)); }
Value stamp(const char* s) { return *Value::cast(Value::text(s), DataType(TypeTag::Timestamp)); }
Value span(std::int32_t months, std::int32_t days, std::int64_t micros) { return Value::interval(months, days, micros); }

std::vector<Row> one_column(const std::vector<Value>& values) {
  std::vector<Row> rows;
  for (const Value& v : values) rows.push_back(Row{v});
  return rows;
}

// "l:r" for each joined pair of row positions, the values being their
// positions in a second column.
std::string joined(const std::vector<Value>& left, const std::vector<Value>& right, Collation collation,
                   const CancelFlag* cancel = nullptr) {
  std::vector<Row> l = one_column(left);
  std::vector<Row> r = one_column(right);
  // Each row's position goes in column 1, behind the key, so that equal keys can still be told
  // apart in the output.
  for (std::size_t i = 0; i < l.size(); ++i) l[i].push_back(num(static_cast<std::int64_t>(i)));
  for (std::size_t i = 0; i < r.size(); ++i) r[i].push_back(num(static_cast<std::int64_t>(i)));
  JoinKeySpec keys;
  // Column 0 is the key on both sides; keys.collations holds one entry for this one pair.
  keys.pairs.push_back({0, 0, true});
  keys.collations.push_back(collation);
  keys.keys_only = true;
  const ColumnMap scope;
  JoinInput input;
  input.scope = &scope;
  // With two columns from each side a joined row has four: left key, left position, right key,
  // right position. The positions are therefore read from indexes 1 and 3, and a change of either
  // width moves them.
  input.left_width = 2;
  input.right_width = 2;
  input.keys = &keys;
  input.context.cancel = cancel;
  auto rows = hash_join(std::move(l), r, input);
  if (!rows) return rows.error().message();
  std::string out;
  for (const Row& row : *rows) out += row[1].to_display() + ":" + row[3].to_display() + " ";
  return out;
}

// The same pairs by a nested loop over eval_equals.
std::string nested(const std::vector<Value>& left, const std::vector<Value>& right, Collation collation) {
  std::string out;
  // BINARY is handed to eval_equals as no collation at all.
  const std::optional<Collation> c =
      collation == Collation::Binary ? std::nullopt : std::optional<Collation>(collation);
  // Left positions run in the outer loop and right ones in the inner loop. Since the strings are
  // compared whole, hash_join must also produce its pairs in this order.
  for (std::size_t i = 0; i < left.size(); ++i) {
    for (std::size_t j = 0; j < right.size(); ++j) {
      // A comparison that yields no value, as with NULL, counts as no match.
      if (eval::eval_equals(left[i], right[j], c).value_or(false)) {
        out += std::to_string(i) + ":" + std::to_string(j) + " ";
      }
    }
  }
  return out;
}

TEST(HashJoin, KeyCandidatesFollowSqlEquality) {
  struct Case {
    const char* what;
    std::vector<Value> left, right;
    Collation collation;
    const char* expected;
  };
  // Some pairs are equal without looking alike. One day equals 86,400,000,000 microseconds, which
  // is 24 * 3,600 * 1,000,000, and one month equals 30 days, also inside an array. '2024-1-6'
  // matches the date 2024-01-06 because the text is compared as a date. Such values must lead to
  // the same candidates in the key table, or the join would lose pairs.
  const std::vector<Case> cases = {
      {"null never pairs", {Value(), num(1)}, {Value(), num(1)}, Collation::Binary, "1:1 "},
      {"integer and real", {num(2), num(0)}, {Value::real(2.0), Value::real(-0.0)}, Collation::Binary, "0:0 1:1 "},
      {"nocase", {txt("ABC")}, {txt("abc"), txt("abd")}, Collation::NoCase, "0:0 "},
      {"rtrim", {txt("x")}, {txt("x  "), txt(" x")}, Collation::Rtrim, "0:0 "},
      {"binary keeps case and spaces", {txt("x")}, {txt("X"), txt("x ")}, Collation::Binary, ""},
      {"interval by length", {span(0, 1, 0)}, {span(0, 0, 86'400'000'000), span(0, 2, 0)}, Collation::Binary, "0:0 "},
      {"intervals in arrays", {Value::array({span(1, 0, 0)})}, {Value::array({span(0, 30, 0)})}, Collation::Binary,
       "0:0 "},
      {"text probes a date column", {txt("2024-01-05"), txt("abc")}, {day("2024-01-05"), day("2024-01-06")},
       Collation::Binary, "0:0 "},
      {"date probes a text column", {day("2024-01-06")}, {txt("zz"), txt("2024-01-06"), txt("2024-1-6")},
       Collation::Binary, "0:1 0:2 "},
      {"date probes a timestamp column", {day("2024-01-05")}, {stamp("2024-01-05 00:00:00"), stamp("2024-01-05 01:00:00")},
       Collation::Binary, "0:0 "},
      {"mixed build column", {day("2024-01-05"), txt("2024-01-05"), num(3)},
       {txt("2024-01-05"), day("2024-01-05"), stamp("2024-01-05 00:00:00"), num(3)}, Collation::Binary,
       "0:0 0:1 0:2 1:0 1:1 1:2 2:3 "},
      {"probe types change after the first cross-type probe", {day("2024-01-05"), stamp("2024-01-05 00:00:00")},
       {txt("2024-01-05")}, Collation::Binary, "0:0 1:0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = joined(c.left, c.right, c.collation);
    EXPECT_EQ(got, nested(c.left, c.right, c.collation));
    // The literal is checked as well, because agreement with the nested loop alone would not
    // notice a change in eval_equals that affects both.
    EXPECT_EQ(got, c.expected);
  }
}

TEST(HashJoin, TrippedFlagEndsTheJoin) {
  std::atomic<bool> tripped{true};
  std::vector<Value> many;
  // Seven key values over 1,000 rows a side would give 142,858 pairs if the join ran to its end.
  for (int i = 0; i < 1000; ++i) many.push_back(num(i % 7));
  EXPECT_EQ(joined(many, many, Collation::Binary, &tripped), "storage error: the operation was cancelled");
  // Even with one row on each side the flag must be noticed, so the check cannot wait for a large
  // number of rows.
  EXPECT_EQ(joined({txt("a")}, {txt("a")}, Collation::Binary, &tripped), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql::select
