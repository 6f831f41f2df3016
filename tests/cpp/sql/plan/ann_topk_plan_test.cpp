// The ANN plan: which WHERE conjuncts become attribute filters and which stay
// residual, the admitted key sets, and the choice of the index.
#include <gtest/gtest.h>

#include "plan_test_support.h"
#include "sql/plan/ann_topk_plan.h"

namespace orvanta::sql::plan {
namespace {

using test::I;
using test::R;
using test::T;

// Checks how an ANN plan divides a WHERE clause, collapses admitted values into key sets and picks
// its index. Schemas are built in memory by two helpers, and conditions are parsed from SQL text.
// Each split is rendered to one string, so a table of cases can compare it. The later tests carry
// a split on into key sets, then run the planner whole, where operator metric, vector column and
// index order decide the result.
IndexSchema ann_index(std::string name, std::uint16_t column, std::uint8_t metric,
                      std::vector<std::uint16_t> filters) {
  IndexSchema index;
  index.name = std::move(name);
  index.kind = IndexKind{IndexKind::Tag::Ann, metric};
  index.columns.push_back(IndexKey{IndexKey::Column{column, Collation::Binary}});
  index.ann_filter_cols = std::move(filters);
  return index;
}

// t (id INTEGER key, v VECTOR(2), category TEXT NOCASE, price REAL, n INTEGER, r REAL)
// with the given ANN indexes.
TableSchema docs(std::vector<IndexSchema> indexes) {
  // Column positions matter here: v is 1, category 2, price 3, n 4 and r 5, and the index keys and
  // filter lists in the tests refer to these numbers. Reordering the columns would change what
  // every test selects.
  TableSchema t = test::make_table(
      "t", {{"id", I}, {"v", DataType::vector(2)}, {"category", T, Collation::NoCase}, {"price", R}, {"n", I}, {"r", R}},
      {0});
  t.indexes = std::move(indexes);
  return t;
}

// Terms as "position:TYPE value|TYPE value; ...".
std::string render(const std::vector<AnnFilterTerm>& terms) {
  std::string out;
  for (const AnnFilterTerm& term : terms) {
    out += (out.empty() ? "" : "; ") + std::to_string(term.position) + ":";
    for (std::size_t i = 0; i < term.values.size(); ++i) {
      // The type tag is printed because the split converts literals to the column type: 2.0
      // against n must show as INTEGER 2, and 3 against r as REAL 3.0.
      out += std::string(i ? "|" : "") + type_tag_name(term.values[i].tag()) + " " + term.values[i].to_display();
    }
  }
  return out;
}

TEST(AnnFilterSplit, where_clauses_as_terms_and_residuals) {
  const TableSchema table = docs({});
  // A term's position indexes this list, not the table: n is column 4 but sits at index 1, so its
  // terms render as "1:".
  const std::vector<std::uint16_t> filters = {2, 4, 5};  // category, n, r
  struct Case {
    const char* where;
    const char* terms;
    std::size_t residual;
  };
  // A conjunct becomes a term only if all its values convert exactly to the column type. So n =
  // 2.5 stays residual, and the 2.5 in n IN (1, 2.5) keeps the whole list residual. Terms follow
  // the order of the conjuncts, not of the filter list, and repeated IN values are still kept at
  // this stage.
  const Case cases[] = {
      {"category = 'a' AND price > 10", "0:TEXT a", 1},
      {"t.category = 'a'", "0:TEXT a", 0},
      {"'a' = category", "", 1},
      {"category NOT IN ('a')", "", 1},
      {"category = NULL", "", 1},
      {"category = 'a' OR n = 2", "", 1},
      {"category IN ('a', 'b', 'a')", "0:TEXT a|TEXT b|TEXT a", 0},
      {"n = 2.0", "1:INTEGER 2", 0},
      {"n = 2.5", "", 1},
      {"n IN (1, 2.5)", "", 1},
      {"r = 3", "2:REAL 3.0", 0},
      {"n = '2'", "", 1},
      {"price = 3", "", 1},
      {"n = id", "", 1},
      {"nope = 1", "", 1},
      {"n = 1 AND price < 3 AND category = 'x' AND id > 2", "1:INTEGER 1; 0:TEXT x", 2},
  };
  for (const Case& c : cases) {
    std::vector<AnnFilterTerm> terms;
    std::vector<Expr> residual;
    split_ann_filters(test::parse_where(c.where), filters, table, terms, residual);
    EXPECT_EQ(render(terms), c.terms) << c.where;
    EXPECT_EQ(residual.size(), c.residual) << c.where;
  }
}

TEST(AnnFilterSplit, sets_collapse_equal_encodings_under_the_collation) {
  const TableSchema table = docs({});
  const std::vector<std::uint16_t> filters = {2};
  std::vector<AnnFilterTerm> terms;
  std::vector<Expr> residual;
  split_ann_filters(test::parse_where("category IN ('a', 'b', 'a', 'B')"), filters, table, terms, residual);
  // The split keeps duplicates, so the drop from four values to two happens in this call. The
  // terms are moved in and must not be read afterwards.
  const auto sets = build_ann_filter_sets(std::move(terms), filters, table);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].keys.size(), 2u);  // NOCASE: 'b' and 'B' are one key
}

TEST(AnnIndexChoice, first_matching_index_with_the_operator_metric) {
  IndexSchema expression = ann_index("expr", 1, 0, {});
  // Puts an index whose key is an expression first in the table, so the search has to pass over it
  // although its metric is 0.
  expression.columns[0] = IndexKey{IndexKey::Expression{}};
  // Both "first" and "second" fit metric 0 on column 1, so only their order in the table separates
  // them.
  const TableSchema table = docs({expression, ann_index("inner", 1, 1, {}), ann_index("first", 1, 0, {2}),
                                  ann_index("second", 1, 0, {4})});
  const IndexSchema* l2 = find_ann_index(table, 0, 1);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(l2->name, "first");
  EXPECT_EQ(find_ann_index(table, 1, 1)->name, "inner");
  // The second argument is the metric and the third the column: no index here has metric 2, and
  // none is keyed on column 3.
  EXPECT_EQ(find_ann_index(table, 2, 1), nullptr);
  EXPECT_EQ(find_ann_index(table, 0, 3), nullptr);

  auto planned = plan_ann_topk(test::parse_select("SELECT id FROM t WHERE category = 'q' AND price > 1 "
                                                  "ORDER BY v <-> '[1,2]'::VECTOR(2) LIMIT 4 OFFSET 2"),
                               table);
  ASSERT_TRUE(planned);
  // Two layers are checked: the outer result says planning did not fail, the inner optional says
  // an ANN plan applies.
  ASSERT_TRUE(planned->has_value());
  const AnnTopkPlan& plan = **planned;
  EXPECT_EQ(plan.filter_columns, std::vector<std::uint16_t>{2});
  ASSERT_EQ(plan.constraints.size(), 1u);
  EXPECT_TRUE(plan.residual.has_value());
  EXPECT_EQ(plan.query, (std::vector<float>{1, 2}));
  EXPECT_EQ(plan.limit, 4u);
  EXPECT_EQ(plan.offset, 2u);
  EXPECT_EQ(plan.dimension, 2);
  // A WHERE clause with no conjunct on a filter column takes the exact road.
  auto unfiltered = plan_ann_topk(
      test::parse_select("SELECT id FROM t WHERE price > 1 ORDER BY v <-> '[1,2]'::VECTOR(2) LIMIT 4"), table);
  ASSERT_TRUE(unfiltered);
  EXPECT_FALSE(unfiltered->has_value());
}

}  // namespace
}  // namespace orvanta::sql::plan
