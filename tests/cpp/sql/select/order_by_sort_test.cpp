// Full sort and top-k over materialised rows: top-k agrees with the stable
// full sort cut to k, on every key kind, and the rows survive failures intact.
#include <gtest/gtest.h>

#include <random>

#include "pipeline_test_util.h"
#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select::pipeline_test {
namespace {

// Random rows (k, s, id, g) with many ties in k, s and g, NULLs and mixed
// case; k mixes INTEGER and REAL, g holds only INTEGERs and NULLs; id is the
// input position, so an order can be checked for stability.
std::vector<Row> random_rows(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"a", "A", "b", "B ", "b", "c"};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = rng();
    // The test for 11 comes before the test for 7, so r = 77 gives NULL. r = 14 gives the REAL 14
    // % 5 + 0.5 = 4.5, and r = 15 gives the INTEGER 15 % 9 = 6.
    Value k = r % 11 == 0 ? N() : (r % 7 == 0 ? R(static_cast<double>(r % 5) + 0.5) : I(r % 9));
    Value s = r % 13 == 0 ? N() : T(words[(r >> 8) % 6]);
    // The cast to a signed type has to come before the subtraction: a remainder of 0 must give -2,
    // and unsigned arithmetic would wrap it to a huge number. The range is -2 to 2.
    Value g = (r >> 4) % 9 == 0 ? N() : I(static_cast<std::int64_t>((r >> 12) % 5) - 2);
    rows.push_back({std::move(k), std::move(s), I(static_cast<std::int64_t>(i)), std::move(g)});
  }
  return rows;
}

std::vector<std::int64_t> ids(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const Row& r : rows) out.push_back(r[2].as_integer());
  return out;
}

// Takes the rows by value, so the caller keeps its input order for the next run. An empty k asks
// for the full sort. A failed sort is recorded as a test failure, and the rows are still returned.
std::vector<Row> sorted(std::vector<Row> rows, const frontend::SelectStmt& select,
                        const std::vector<TableColumn>& scope, std::optional<std::size_t> k,
                        const SelectContext& context) {
  const ColumnMap map(scope);
  auto r = sort_rows(rows, select.order_by, map, k, context);
  EXPECT_TRUE(r) << r.error().message();
  return rows;
}

// Adjacent rows of a full sort never compare greater, and rows with equal
// keys keep increasing input positions.
void expect_ordered_and_stable(const std::vector<Row>& out, const frontend::SelectStmt& select,
                               const std::vector<TableColumn>& scope, const char* sql) {
  const ColumnMap map(scope);
  // The keys are computed afresh from the sorted rows, so the check does not lean on the keys used
  // during the sort.
  auto keys = compute_sort_keys(out, select.order_by, map, {});
  ASSERT_TRUE(keys) << keys.error().message();
  const KeyCollations collations = order_by_collations(select.order_by, map);
  const std::vector<sql::OrderByItem> directions = sort_directions(select.order_by);
  for (std::size_t i = 1; i < out.size(); ++i) {
    // Comparing neighbours is enough for ties too: if ids rise strictly across each equal pair,
    // they rise over the whole run of equal keys.
    const int c = compare_order_by((*keys)[i - 1], (*keys)[i], directions, collations);
    EXPECT_LE(c, 0) << sql << " at " << i;
    if (c == 0) {
      EXPECT_LT(out[i - 1][2].as_integer(), out[i][2].as_integer()) << sql << " at " << i;
    }
  }
}

TEST(TopK, equals_the_stable_full_sort_cut_to_k_on_random_rows_with_ties) {
  std::vector<TableColumn> scope = columns({"k", "s", "id", "g"});
  scope[1].collation = Collation::NoCase;
  const char* orders[] = {
      "SELECT * FROM t ORDER BY g",                    // plain INTEGER column
      "SELECT * FROM t ORDER BY g DESC NULLS FIRST",   // plain INTEGER column
      "SELECT * FROM t ORDER BY k",                  // plain column
      "SELECT * FROM t ORDER BY k DESC",             // plain column, NULLs last
      "SELECT * FROM t ORDER BY s",                  // NoCase column
      "SELECT * FROM t ORDER BY s DESC NULLS LAST",  // NoCase column
      "SELECT * FROM t ORDER BY s COLLATE RTRIM",    // COLLATE over a column
      "SELECT * FROM t ORDER BY k NULLS LAST, s DESC",
      "SELECT * FROM t ORDER BY k * 2 DESC",
  };
  // Both contexts must give the same order: one has no cancel pointer, the other points to a flag
  // that stays false. The context holds a pointer, so the flag has to outlive it.
  CancelFlag idle{false};
  SelectContext with_flag;
  with_flag.cancel = &idle;
  for (const std::size_t n : {0u, 1u, 2u, 19u, 21u, 300u, 1500u}) {
    const std::vector<Row> rows = random_rows(n, static_cast<std::uint32_t>(n) * 7919u + 1u);
    for (const char* sql : orders) {
      const frontend::SelectStmt select = parse_select(sql);
      const std::vector<Row> full_rows = sorted(rows, select, scope, std::nullopt, {});
      const std::vector<std::int64_t> full = ids(full_rows);
      ASSERT_EQ(full.size(), n);
      expect_ordered_and_stable(full_rows, select, scope, sql);
      // For n = 300 the cuts are 1, 3, 16, 150, 299, 300 and 305. Subtracting (n > 0) instead of 1
      // keeps n = 0 at 0, where an unsigned 0 - 1 would wrap. Small n also brings in k = 0.
      for (const std::size_t k : {std::size_t{1}, std::size_t{3}, n / 20 + 1, n / 2, n - (n > 0), n, n + 5}) {
        for (const SelectContext& context : {SelectContext{}, with_flag}) {
          const auto top = ids(sorted(rows, select, scope, k, context));
          // k may exceed n, so the prefix is clamped; otherwise the end iterator would lie past
          // the vector.
          const std::vector<std::int64_t> expected(full.begin(),
                                                   full.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)));
          EXPECT_EQ(top, expected) << sql << " n=" << n << " k=" << k;
        }
      }
    }
  }
}

TEST(FullSort, equal_keys_keep_input_order_past_one_merge_block) {
  const auto scope = columns({"k", "s", "id"});
  std::vector<Row> rows;
  // Keys repeat every six rows, so rows 1, 7 and 13 all hold (1, "x"). Each of the six key pairs
  // has over 800 equal rows, whose order rests on stability alone.
  for (int i = 0; i < 5000; ++i) rows.push_back({I(i % 3), T(i % 2 ? "x" : "y"), I(i)});
  CancelFlag idle{false};
  SelectContext context;
  context.cancel = &idle;
  const auto out = sorted(rows, parse_select("SELECT * FROM t ORDER BY k DESC, s"), scope, std::nullopt, context);
  for (std::size_t i = 1; i < out.size(); ++i) {
    const bool same = out[i][0].as_integer() == out[i - 1][0].as_integer() &&
                      out[i][1].as_text() == out[i - 1][1].as_text();
    if (same) {
      EXPECT_LT(out[i - 1][2].as_integer(), out[i][2].as_integer()) << i;
      continue;
    }
    // Neighbours with different keys must show a smaller k, as k is descending, or a larger s.
    EXPECT_TRUE(out[i - 1][0].as_integer() > out[i][0].as_integer() ||
                     out[i - 1][1].as_text() < out[i][1].as_text()) << i;
  }
}

TEST(FullSort, nan_and_integers_near_two_to_the_53_stay_a_permutation) {
  const auto scope = columns({"k", "s", "id"});
  std::vector<Row> rows;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 2000; ++i) {
    // A double cannot tell 2^53 + 1 from 2^53, so the INTEGER made at i = 1 equals the REAL beside
    // it once converted. With NaN mixed in as well, the test asks for no particular order, just
    // that no row is lost or doubled.
    Value k = i % 3 == 0 ? R(nan) : (i % 3 == 1 ? I((std::int64_t{1} << 53) + i) : R(9007199254740992.0));
    rows.push_back({std::move(k), N(), I(i)});
  }
  for (std::optional<std::size_t> k : {std::optional<std::size_t>(), std::optional<std::size_t>(10),
                                       std::optional<std::size_t>(1500)}) {
    auto out = ids(sorted(rows, parse_select("SELECT * FROM t ORDER BY k"), scope, k, {}));
    // Sorting the ids brings duplicates side by side, so adjacent_find reaching the end proves
    // them distinct.
    std::sort(out.begin(), out.end());
    EXPECT_EQ(std::adjacent_find(out.begin(), out.end()), out.end());
    EXPECT_EQ(out.size(), k.value_or(rows.size()));
  }
}

TEST(SortCancel, tripped_during_key_evaluation_leaves_every_row_in_place) {
  std::vector<TableColumn> scope = columns({"k", "s", "id"});
  const std::vector<Row> rows = random_rows(1000, 5);
  CancelFlag flag{false};
  TrippingResolver resolver(flag, 300);
  SelectContext context;
  context.cancel = &flag;
  context.resolver = &resolver;
  frontend::OrderByItem item;
  // Slot 7 lies past the four values of a row, so the key has to come from the resolver.
  item.expr = Expr::InputRef{7, std::nullopt};  // a subquery slot
  std::vector<Row> work = rows;
  const ColumnMap map(scope);
  for (std::optional<std::size_t> k : {std::optional<std::size_t>(), std::optional<std::size_t>(5)}) {
    // Clears the flag and the call count; otherwise the second pass would start out cancelled
    // instead of being tripped part way.
    resolver.rearm();
    auto r = sort_rows(work, std::span(&item, 1), map, k, context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
    EXPECT_EQ(ids(work), ids(rows));
  }
}

TEST(SortCancel, permutation_interrupted_puts_taken_rows_back) {
  std::vector<Row> rows = random_rows(600, 9);
  const std::vector<std::int64_t> before = ids(rows);
  std::vector<std::size_t> perm(rows.size());
  for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = perm.size() - 1 - i;
  CancelFlag flag{true};
  auto r = apply_row_permutation(rows, perm, perm.size(), &flag);
  ASSERT_FALSE(r);
  EXPECT_EQ(ids(rows), before);
  // The same rows and permutation are used again with the flag down, which shows that the failed
  // attempt left them usable. The count of 3 cuts the vector to three rows.
  flag.store(false);
  ASSERT_TRUE(apply_row_permutation(rows, perm, 3, &flag));
  EXPECT_EQ(ids(rows), (std::vector<std::int64_t>{599, 598, 597}));
}

// The ORDER BY of an already materialised result, against its output columns.
TEST(MaterialisedSort, positions_names_and_collations_of_the_output) {
  std::vector<TableColumn> out = columns({"name", "n"});
  out[0].collation = Collation::NoCase;
  // "B" and "b" are equal under NoCase, with "B" first in the input, so their order in the results
  // below shows stability.
  const std::vector<Row> rows = {{T("c"), I(2)}, {T("B"), N()}, {T("a"), I(2)}, {T("b"), I(1)}};
  auto run = [&](std::string_view sql) {
    std::vector<Row> work = rows;
    auto r = select_top_rows(work, parse_select(sql).order_by, out, {});
    return r ? render_rows(work) : r.error().message();
  };
  EXPECT_EQ(run("SELECT * FROM t ORDER BY 1"), "a|2; B|NULL; b|1; c|2");
  // DESC turns the keys round but not the ties: B still comes before b.
  EXPECT_EQ(run("SELECT * FROM t ORDER BY name DESC"), "c|2; B|NULL; b|1; a|2");
  // COLLATE BINARY overrides the column's NoCase; 'B' is byte 66 and 'a' is 97, so B leads.
  EXPECT_EQ(run("SELECT * FROM t ORDER BY name COLLATE BINARY"), "B|NULL; a|2; b|1; c|2");
  EXPECT_EQ(run("SELECT * FROM t ORDER BY 2 DESC, 1"), "a|2; c|2; b|1; B|NULL");
  EXPECT_EQ(run("SELECT * FROM t ORDER BY n NULLS LAST, name"), "b|1; a|2; c|2; B|NULL");
  EXPECT_EQ(run("SELECT * FROM t ORDER BY 3"), "invalid value: ORDER BY position 3 out of range");
  EXPECT_EQ(run("SELECT * FROM t ORDER BY missing"), "column 'missing' not found");
  // The position check runs on an empty result too.
  std::vector<Row> none;
  auto r = select_top_rows(none, parse_select("SELECT * FROM t ORDER BY 3").order_by, out, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: ORDER BY position 3 out of range");
}

TEST(MaterialisedSort, output_name_beyond_a_short_row_is_refused_and_rows_stay) {
  const auto out = columns({"a", "b"});
  // The second row has one value though the output has two columns, so b has no value there. The
  // message quotes output_name "B", not the expression's "b".
  std::vector<Row> rows = {{I(2), I(1)}, {I(1)}};
  frontend::OrderByItem by_b;
  by_b.expr = Expr::Column{"b"};
  by_b.output_name = "B";
  auto r = select_top_rows(rows, std::span(&by_b, 1), out, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: ORDER BY column `B` is outside the row");
  EXPECT_EQ(render_rows(rows), "2|1; 1");
}

}  // namespace
}  // namespace orvanta::sql::select::pipeline_test
