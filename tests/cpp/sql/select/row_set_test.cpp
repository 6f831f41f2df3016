// RowSet, RowCounts and the normalised keys behind every duplicate test.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "sql/select/row_set.h"
#include "row_set_test_util.h"

namespace orvanta::sql::select::test {
namespace {

// Checks when two rows count as the same one, from the angle of a set, a key set and a multiset of
// counts. Rows go in as plain values beside a collation list, and identity shows in what the
// second insert, contains or take answers. group_key is also called directly to see the normalised
// value behind those answers. The last test covers copying a row vector under a cancel flag.
Value iv(std::int32_t months, std::int32_t days, std::int64_t micros) { return Value::interval(months, days, micros); }

TEST(RowSet, second_row_is_new_or_not_by_collation_and_value_rules) {
  const double nan = std::nan("");
  const struct {
    const char* what;
    std::vector<Collation> collations;
    Row first, second;
    // False means the second row is a duplicate of the first under the case's collations.
    bool second_new;
  } cases[] = {
      {"binary case differs", {Collation::Binary}, {T("A")}, {T("a")}, true},
      {"nocase folds", {Collation::NoCase}, {T("A")}, {T("a")}, false},
      {"rtrim drops trailing spaces", {Collation::Rtrim}, {T("x")}, {T("x  ")}, false},
      {"rtrim keeps leading spaces", {Collation::Rtrim}, {T("x")}, {T(" x")}, true},
      {"integer equals real", {Collation::Binary}, {I(1)}, {R(1.0)}, false},
      {"zero signs", {Collation::Binary}, {R(0.0)}, {R(-0.0)}, false},
      {"nans are one value", {Collation::Binary}, {R(nan)}, {R(-nan)}, false},
      {"null equals null", {Collation::Binary}, {N(), I(1)}, {N(), I(1)}, false},
      {"interval by length in a binary column", {Collation::Binary}, {iv(1, 0, 0)}, {iv(0, 30, 0)}, false},
      {"interval day against hours", {}, {iv(0, 1, 0)}, {iv(0, 0, 86'400'000'000)}, false},
      {"text inside arrays is not folded", {Collation::NoCase}, {Value::array({T("A")})}, {Value::array({T("a")})}, true},
      {"intervals inside arrays are", {Collation::Binary}, {Value::array({iv(1, 0, 0)})}, {Value::array({iv(0, 30, 0)})}, false},
      {"lengths differ", {Collation::Binary}, {I(1), I(2)}, {I(1), I(2), I(3)}, true},
      {"collation list shorter than the row", {Collation::NoCase}, {T("a"), T("B")}, {T("A"), T("b")}, true},
      {"collation list shorter, folded column only", {Collation::NoCase}, {T("a"), T("B")}, {T("A"), T("B")}, false},
      {"text and blob never match", {Collation::Binary}, {T("a")}, {Value::blob({'a'})}, true},
  };
  // Collations pair with columns by position, and a column past the end of the list compares as
  // binary: with {NoCase}, ("a", "B") and ("A", "b") differ in the second column only.
  for (const auto& c : cases) {
    RowSet set(c.collations, 4);
    EXPECT_TRUE(set.insert(c.first)) << c.what;
    EXPECT_EQ(set.insert(c.second), c.second_new) << c.what;
    // This holds either way: the second row was just stored, or it equals the stored first one.
    EXPECT_TRUE(set.contains(c.second)) << c.what;
  }
}

TEST(RowSet, key_set_insert_reports_a_seen_key_and_keeps_the_first) {
  RowKeySet keys;
  EXPECT_FALSE(keys.insert({T("a"), I(1)}));
  // True here means already present, the reverse of RowSet::insert. The real 1.0 gives the same
  // key as the integer 1, so the size stays 1.
  EXPECT_TRUE(keys.insert({T("a"), R(1.0)}));
  EXPECT_EQ(keys.size(), 1U);
  EXPECT_TRUE(keys.contains(Row{T("a"), I(1)}));
}

TEST(RowSet, group_key_normalises_only_what_compares_differently) {
  EXPECT_EQ(group_key(T("AbC "), Collation::NoCase).as_text(), "abc ");
  EXPECT_EQ(group_key(T("AbC  "), Collation::Rtrim).as_text(), "AbC");
  EXPECT_EQ(group_key(T("AbC"), Collation::Binary).as_text(), "AbC");
  // A month counts as 30 days, so 1 month and 1 day become 31 days in microseconds, with the month
  // and day parts set to zero.
  EXPECT_EQ(group_key(iv(1, 1, 0), Collation::NoCase).as_interval(), (Interval{0, 0, 31 * kMicrosPerDay}));
  EXPECT_EQ(group_key(Value::array({T("A")}), Collation::NoCase).as_array()[0].as_text(), "A");
}

TEST(RowCounts, counts_down_to_zero_under_the_same_identity) {
  RowCounts counts({Collation::NoCase});
  counts.add(Row{T("X")});
  counts.add(Row{T("x")});
  EXPECT_TRUE(counts.take(Row{T("x")}));
  EXPECT_TRUE(counts.take(Row{T("X")}));
  // Two adds were used up by two takes, so the count is zero; "y" was never added and answers the
  // same.
  EXPECT_FALSE(counts.take(Row{T("x")}));
  EXPECT_FALSE(counts.take(Row{T("y")}));
}

TEST(RowSet, cancellable_clone_copies_or_fails_whole) {
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) rows.push_back({I(i)});
  const auto copy = clone_rows_cancellable(rows, nullptr);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), 300U);
  EXPECT_EQ((*copy)[299][0].as_integer(), 299);
  std::atomic<bool> cancel{true};
  // A flag that is already set fails even an empty input, so the check cannot depend on there
  // being a row to copy.
  EXPECT_FALSE(clone_rows_cancellable({}, &cancel));
  const auto cancelled = clone_rows_cancellable(rows, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::sql::select::test
