// The two value orders, collated text comparison, the row comparators, the
// value hash, and sorting with comparators that are not strict weak orders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/stable_sort.h"
#include "sql/value/value_compare.h"
#include "sql/value/value_hash.h"

namespace orvanta::sql {
namespace {

// A NaN compares false with everything, itself included, so plain < and == cannot place it and the
// value orders need a rule of their own. The tests also use -kNaN, which differs in the sign bit.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Holds the expected result of both orders for the same pair. Results are compared as exact
// numbers, so the orders must return -1, 0 or 1 and not just any negative or positive value.
struct OrderCase {
  Value a, b;
  int cmp, cmp_mixed;
  const char* what;
};

// The two orders part on intervals, alone or inside arrays. Value::cmp takes a month as 30 days
// and a day as 24 hours, so 1 month equals 30 days; Value::cmp_mixed keeps them apart, with the
// larger unit on top.
TEST(ValueOrder, cmp_and_cmp_mixed_cases) {
  // An integer meets a real as binary64, so 2^53+1 rounds to 2^53 and ties with it. Values of
  // unlike types go by type: NULL, boolean, number, text, blob. Arrays compare element by element
  // and then by length, but vectors go by length first, so {9} is below {0, 0}. Reals treat -0.0
  // and 0.0 as equal, while vectors do not.
  const OrderCase cases[] = {
      {Value::interval(1, 0, 0), Value::interval(0, 30, 0), 0, 1, "1 month vs 30 days"},
      {Value::interval(0, 1, 0), Value::interval(0, 0, kMicrosPerDay), 0, 1, "1 day vs 24 hours"},
      {Value::integer(9007199254740993), Value::real(9007199254740992.0), 0, 0, "2^53+1 vs 2^53"},
      // A NaN is above every number, NaNs of either sign alike, in both
      // orders.
      {Value::real(kNaN), Value::integer(5), 1, 1, "NaN vs number"},
      {Value::real(kNaN), Value::real(-1e300), 1, 1, "NaN vs real"},
      {Value::real(-kNaN), Value::real(std::numeric_limits<double>::infinity()), 1, 1, "negative NaN vs infinity"},
      {Value::integer(INT64_MIN), Value::real(-kNaN), -1, -1, "INT64_MIN vs negative NaN"},
      {Value::real(kNaN), Value::real(-kNaN), 0, 0, "NaN vs negative NaN"},
      {Value::real(kNaN), Value::text("a"), -1, -1, "NaN is a number"},
      {Value::array({Value::real(kNaN)}), Value::array({Value::real(1.0)}), 1, 1, "NaN inside arrays"},
      {Value::real(-0.0), Value::real(0.0), 0, 0, "-0.0 vs 0.0"},
      {Value::vector({-0.0f}), Value::vector({0.0f}), -1, -1, "vector -0 vs 0"},
      {Value(), Value::boolean(false), -1, -1, "NULL first"},
      {Value(), Value(), 0, 0, "NULLs equal"},
      {Value::boolean(true), Value::integer(-100), -1, -1, "boolean < number"},
      {Value::integer(100), Value::text(""), -1, -1, "number < text"},
      {Value::text("zzz"), Value::blob({}), -1, -1, "text < blob"},
      {Value::time(0), Value::date(-5), -1, -1, "time < date"},
      {Value::timestamp(0), Value::interval(0, 0, 0), -1, -1, "timestamp < interval"},
      {Value::array({Value::integer(1), Value::integer(2)}),
       Value::array({Value::integer(1), Value::integer(2), Value::integer(0)}), -1, -1,
       "array prefix is less"},
      {Value::vector({9.0f}), Value::vector({0.0f, 0.0f}), -1, -1, "shorter vector is less"},
      {Value::array({Value::interval(1, 0, 0)}), Value::array({Value::interval(0, 30, 0)}), 0, 1,
       "arrays use their own order element-wise"},
      {Value::date(kDateNegInfinity), Value::date(-1000000), -1, -1, "-infinity date first"},
      {Value::timestamp(kTimestampInfinity), Value::timestamp(0), 1, 1, "infinity last"},
      {Value::integer(1), Value::real(1.5), -1, -1, "mixed numbers"},
      {Value::text("ab"), Value::text("abc"), -1, -1, "shorter text first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::cmp(c.a, c.b), c.cmp) << c.what;
    // Swapping the operands must flip the sign, which catches a rule that looks at one side only,
    // for example a NaN test on the left operand.
    EXPECT_EQ(Value::cmp(c.b, c.a), -c.cmp) << c.what;
    EXPECT_EQ(Value::cmp_mixed(c.a, c.b), c.cmp_mixed) << c.what;
  }
}

TEST(ValueOrder, collated_text_comparison) {
  // NoCase folds ASCII letters to lower case: '_' is 0x5F, above 'Z' at 0x5A but below 'z' at
  // 0x7A, so the same pair gives 1 under Binary and -1 under NoCase. The two bytes of É are not
  // folded. Rtrim drops trailing spaces but not a tab. Without a collation the bytes decide, so
  // "B" is below "a".
  const struct {
    std::optional<Collation> collation;
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {Collation::NoCase, "ABC", "abc", 0},
      {Collation::NoCase, "\xC3\x89", "\xC3\xA9", -1},  // É vs é: not folded
      {Collation::Binary, "_", "Z", 1},
      {Collation::NoCase, "_", "Z", -1},
      {Collation::NoCase, "ab", "ABC", -1},
      {Collation::Rtrim, "ab  ", "ab", 0},
      {Collation::Rtrim, "ab\t", "ab", 1},
      {std::nullopt, "a", "b", -1},
      {kNoCollation, "B", "a", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_text_collated(c.collation, c.a, c.b), c.result) << c.a << " vs " << c.b;
  }
}

TEST(RowComparators, null_placement_rules) {
  const std::vector<Value> null_row = {Value()};
  const std::vector<Value> one_row = {Value::integer(1)};
  // By default NULL counts as the lowest value, so it comes first ascending and last descending.
  // An explicit First or Last fixes its place whatever the direction.
  const OrderByItem asc{false, NullsOrder::Default};
  const OrderByItem desc{true, NullsOrder::Default};
  const OrderByItem desc_nulls_first{true, NullsOrder::First};
  const OrderByItem asc_nulls_last{false, NullsOrder::Last};
  EXPECT_EQ(compare_order_by(null_row, one_row, {&asc, 1}, {}), -1);
  EXPECT_EQ(compare_order_by(null_row, one_row, {&desc, 1}, {}), 1);
  EXPECT_EQ(compare_order_by(null_row, one_row, {&desc_nulls_first, 1}, {}), -1);
  EXPECT_EQ(compare_order_by(null_row, one_row, {&asc_nulls_last, 1}, {}), 1);
  // Two NULLs tie, which lets a later sort key decide between the rows.
  EXPECT_EQ(compare_order_by(null_row, null_row, {&asc, 1}, {}), 0);

  // The key names column 0, descending, and says nothing about NULLs, so the default rule applies
  // and NULL goes last.
  const SortKey desc_key{0, true, std::nullopt};
  EXPECT_EQ(compare_rows_by_keys(null_row, one_row, {&desc_key, 1}), 1);

  // Entry 0 keeps its default value, NULL. The flags are set on that entry alone, and nulls_first
  // wins over descending: the result is -1, where a plain descending key would put NULL last.
  std::vector<SortEntry> entries(2);
  entries[1].value = Value::integer(1);
  entries[0].nulls_first = true;
  entries[0].descending = true;
  EXPECT_EQ(compare_sort_entries(entries, 0, 1), -1);
}

TEST(RowComparators, collations_apply_to_text_pairs_only) {
  const std::vector<Value> a = {Value::text("ABC"), Value::integer(1)};
  const std::vector<Value> b = {Value::text("abc"), Value::integer(2)};
  const OrderByItem items[] = {{false, NullsOrder::Default}, {true, NullsOrder::Default}};
  // One collation for two sort items: it belongs to the first by position, and the second item has
  // none.
  const std::optional<Collation> nocase[] = {Collation::NoCase};
  // NoCase makes "ABC" and "abc" tie, so the second item decides: 1 is below 2, and descending
  // turns that into 1.
  EXPECT_EQ(compare_order_by(a, b, items, nocase), 1);  // equal text, then DESC integers
  EXPECT_EQ(compare_order_by(a, b, items, {}), -1);     // Binary: 'A' < 'a'

  // Rows lie one after another in a flat list, here two values wide: row 0 is {x, 2} and row 1 is
  // {x, 1}. The texts tie, and the descending integers put row 0 first.
  const std::vector<Value> flat = {Value::text("x"), Value::integer(2), Value::text("x"),
                                   Value::integer(1)};
  EXPECT_EQ(compare_window_rows(flat, 2, 0, 1, items, {}), -1);
}

TEST(RowComparators, prepared_byte_keys_compare_bytewise) {
  const std::vector<Row> rows = {{Value::text("b")}, {Value::text("a")}};
  std::vector<PreparedSortKey> prepared(2);
  // The bytes are chosen to contradict the rows. {01} is a prefix of {01, 00} and so sorts first,
  // although "b" in row 0 is above "a" in row 1; -1 proves that the prepared keys were used.
  prepared[0] = {PreparedSortKey::Kind::Bytes, {0x01}};
  prepared[1] = {PreparedSortKey::Kind::Bytes, {0x01, 0x00}};
  EXPECT_EQ(cmp_sort_keys(rows, prepared, 0, 1, 0, false, false), -1);
  // With one side unprepared the comparison falls back to the row values, and "b" against "a"
  // gives 1. Bytes are used only when both sides have them.
  prepared[1].kind = PreparedSortKey::Kind::None;
  EXPECT_EQ(cmp_sort_keys(rows, prepared, 0, 1, 0, false, false), 1);
  EXPECT_EQ(cmp_single_sort_key(rows, 0, 1, 0, true, false), -1);
}

TEST(ValueHash, equal_values_hash_alike) {
  // Integer 3 and real 3.0 compare equal, so a hash that differed would put equal values in
  // separate buckets. The same holds for the two zeros, and for numbers inside arrays.
  EXPECT_EQ(hash_value(Value::integer(3)), hash_value(Value::real(3.0)));
  EXPECT_EQ(hash_value(Value::real(0.0)), hash_value(Value::real(-0.0)));
  EXPECT_EQ(hash_value(Value()), hash_value(Value()));
  EXPECT_NE(hash_value(Value::text("a")), hash_value(Value::json("a")));
  EXPECT_NE(hash_value(Value::vector({0.0f})), hash_value(Value::vector({-0.0f})));
  EXPECT_EQ(hash_value(Value::array({Value::integer(1)})), hash_value(Value::array({Value::real(1.0)})));
  // These two tie under Value::cmp but hash apart as they are. Code that hashes values to group
  // them by that order has to call normalize_for_collation first, as the next check does.
  EXPECT_NE(hash_value(Value::interval(1, 0, 0)), hash_value(Value::interval(0, 30, 0)));
  EXPECT_EQ(hash_value(Value::interval(1, 0, 0).normalize_for_collation(std::nullopt)),
            hash_value(Value::interval(0, 30, 0).normalize_for_collation(std::nullopt)));
}

TEST(StableSort, inconsistent_comparator_yields_a_permutation) {
  // INTEGER/REAL mixes near 2^53 are not transitive.
  std::mt19937_64 rng(7);
  std::vector<Value> values;
  for (int i = 0; i < 2000; ++i) {
    // Integers 2^53 and 2^53+1 both tie with real 2^53 yet differ from each other, so ties do not
    // carry over. The narrow ranges make such clashes frequent among 2000 values.
    switch (rng() % 4) {
      case 0: values.push_back(Value::real(kNaN)); break;
      case 1: values.push_back(Value::integer((1LL << 53) + static_cast<std::int64_t>(rng() % 3))); break;
      case 2: values.push_back(Value::real(9007199254740992.0 + static_cast<double>(rng() % 4))); break;
      default: values.push_back(Value::integer(static_cast<std::int64_t>(rng() % 100))); break;
    }
  }
  // Indices are sorted instead of the values, because many values are equal and a lost or doubled
  // one could not be told from its twin.
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  stable_sort_three_way(order, [&](std::size_t a, std::size_t b) { return Value::cmp(values[a], values[b]); });
  // With no consistent order there is no sorted result to compare with. The list keeps its length,
  // so if its indices are in range and none repeats, it is a permutation.
  std::vector<bool> seen(order.size());
  for (std::size_t i : order) {
    // Must come before seen[i] is read, as an index out of range would reach past the end of the
    // vector.
    ASSERT_LT(i, seen.size());
    ASSERT_FALSE(seen[i]);
    seen[i] = true;
  }
}

TEST(StableSort, sorts_and_keeps_equal_elements_in_order) {
  std::mt19937 rng(3);
  std::vector<std::pair<int, int>> items;
  // 1000 items share 50 keys, so ties are certain. The second field records the starting position,
  // and the comparator ignores it.
  for (int i = 0; i < 1000; ++i) items.emplace_back(static_cast<int>(rng() % 50), i);
  stable_sort(items, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < items.size(); ++i) {
    ASSERT_LE(items[i - 1].first, items[i].first);
    if (items[i - 1].first == items[i].first) {
      // Starting positions are unique, so among equal keys they must rise strictly.
      ASSERT_LT(items[i - 1].second, items[i].second);
    }
  }
}

TEST(StableSort, poll_stops_the_sort) {
  std::vector<int> items(5000);
  // Descending input from 5000 to 1 gives the sort real work, so that it polls at least twice
  // before it could finish.
  for (int i = 0; i < 5000; ++i) items[static_cast<std::size_t>(i)] = 5000 - i;
  int polls = 0;
  // A true result from the poll asks the sort to stop. The first call returns false and the second
  // true, so the stop comes after work has begun.
  const bool done = stable_sort_cancellable(items, std::less<int>(), [&] { return ++polls >= 2; });
  EXPECT_FALSE(done);
  // A stopped sort promises no order but must not lose or double an element, so a sorted copy has
  // to hold exactly 1 to 5000.
  std::vector<int> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(sorted[static_cast<std::size_t>(i)], i + 1);
}

}  // namespace
}  // namespace orvanta::sql
