// The key prefix a prepared WHERE takes from each run's values, held against
// the planner it stands in for: whenever the template answers, the planner
// must choose a key prefix with the same bytes and values that decides the
// WHERE; where the planner decides otherwise the template must step aside.
#include <gtest/gtest.h>

#include <random>

#include "plan_test_support.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/key_prefix_template.h"

namespace orvanta::sql::plan::key_prefix_template_test {
namespace {

using test::Col;
using test::D;
using test::I;
using test::make_table;
using test::parse_where;
using test::T;

// Named "t", as parse_where's statement names it.
TableSchema edges() {
  return make_table("t", {{"src", I}, {"dst", I}, {"kind", T}, {"w", DataType(TypeTag::Real)}}, {0, 1, 2},
                    {{"by_dst", {{1, Collation::Binary}}}});
}
TableSchema text_first() { return make_table("t", {{"k", T}, {"n", I}, {"v", I}}, {0, 1}); }
TableSchema nocase_first() { return make_table("t", {{"k", T, Collation::NoCase}, {"n", I}}, {0, 1}); }
// The key's columns in another order than the table's.
TableSchema reordered() { return make_table("t", {{"a", I}, {"b", T}, {"c", D}}, {2, 0, 1}); }
TableSchema mixed() {
  return make_table("t", {{"d", D}, {"f", DataType(TypeTag::Boolean)}, {"x", DataType(TypeTag::Blob)}, {"v", I}},
                    {0, 1, 2});
}
TableSchema one_column() { return make_table("t", {{"id", I}, {"v", I}}, {0}); }

struct Shape {
  TableSchema (*schema)();
  const char* where;
  bool templated;  // whether the shape has a template at all
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {edges, "src = $1", true},
      {edges, "$1 = src", true},
      {edges, "t.src = $1", true},
      {edges, "src = $1 AND dst = $2", true},
      {edges, "dst = $2 AND src = $1", true},
      {edges, "src = 5 AND dst = $1", true},
      {edges, "src = '5'", true},
      {edges, "src = NULL", true},
      {edges, "src = $3", true},
      {edges, "src = $1 AND dst = $2 AND kind = $3", false},  // the whole key
      {edges, "src = $1 AND src = $2", false},
      {edges, "dst = $1", false},
      {edges, "src = $1 AND w > $2", false},
      {edges, "src = $1 OR dst = $2", false},
      {edges, "src + 0 = $1", false},
      {edges, "src = dst", false},
      {edges, "src = -$1", false},
      {edges, "src = $1 AND kind = $2", false},
      {edges, "src IN ($1, $2)", false},
      {text_first, "k = $1", true},
      {text_first, "k = 'a'", true},
      {nocase_first, "k = $1", false},
      {reordered, "c = $1", true},
      {reordered, "a = $2 AND c = $1", true},
      {reordered, "a = $1", false},
      {mixed, "d = $1", true},
      {mixed, "f = $2 AND d = $1", true},
      {one_column, "id = $1", false},
  };
  return all;
}

Value param_of(std::mt19937& rng) {
  switch (rng() % 11) {
    case 0: return Value();
    case 1: return Value::real(static_cast<double>(rng() % 6));
    case 2: return Value::real(2.5);
    case 3: return Value::text(std::to_string(rng() % 6));
    case 4: return Value::text(rng() % 2 ? "a" : "");
    case 5: return Value::date(static_cast<std::int32_t>(rng() % 4) - 1);
    case 6: return Value::boolean(rng() % 2 == 0);
    case 7: return Value::blob(Bytes{1, 0, 2});
    case 8: return Value::integer(std::numeric_limits<std::int64_t>::min());
    default: return Value::integer(static_cast<std::int64_t>(rng() % 9) - 3);
  }
}

TEST(KeyPrefixTemplate, AnswersOnlyAsThePlannerWould) {
  std::mt19937 rng(127);
  std::size_t answered = 0;
  std::size_t stepped_aside = 0;
  for (const Shape& shape : shapes()) {
    const TableSchema table = shape.schema();
    const Expr where = parse_where(shape.where);
    const std::optional<KeyPrefixTemplate> prefix_template = KeyPrefixTemplate::of(table, where);
    EXPECT_EQ(prefix_template.has_value(), shape.templated) << shape.where;
    if (!prefix_template) continue;
    for (int round = 0; round < 60; ++round) {
      // Sometimes fewer parameters than the WHERE names.
      std::vector<Value> params(rng() % 5 == 0 ? 1 : 3);
      for (Value& v : params) v = param_of(rng);
      eval::StatementCells cells;
      cells.params = params;
      auto guard = eval::StatementCellsGuard::install(cells);
      ASSERT_TRUE(guard);
      const AccessPath planned = plan_access_path(table, &where, true);
      const auto* planned_prefix = std::get_if<PkPrefixScan>(&planned);
      const bool decided = planned_prefix != nullptr && planned_prefix->decides_where;
      const std::optional<PkPrefixScan> taken = prefix_template->scan(params);
      KeyBuffer encoded{9, 9};
      EXPECT_EQ(prefix_template->encode(params, encoded), taken.has_value());
      if (!taken) {
        ++stepped_aside;
        continue;
      }
      ++answered;
      ASSERT_TRUE(decided) << shape.where << " round " << round;
      EXPECT_EQ(taken->prefix, planned_prefix->prefix) << shape.where;
      EXPECT_EQ(encoded, planned_prefix->prefix) << shape.where;
      ASSERT_EQ(taken->values.size(), planned_prefix->values.size()) << shape.where;
      for (std::size_t i = 0; i < taken->values.size(); ++i) {
        EXPECT_EQ(Value::cmp(taken->values[i], planned_prefix->values[i]), 0) << shape.where;
        EXPECT_EQ(taken->values[i].tag(), planned_prefix->values[i].tag()) << shape.where;
      }
    }
  }
  // Both ways are taken, else the comparison above would be empty.
  EXPECT_GT(answered, 0u);
  EXPECT_GT(stepped_aside, 0u);
}

// Every value of its column's own type answers, with the same prefix as the
// planner: the shapes the weave's statements take.
TEST(KeyPrefixTemplate, OwnTypedValuesAlwaysAnswer) {
  const TableSchema table = edges();
  const Expr where = parse_where("dst = $2 AND src = $1");
  const auto prefix_template = KeyPrefixTemplate::of(table, where);
  ASSERT_TRUE(prefix_template);
  for (const std::int64_t src : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{7}}) {
    const std::vector<Value> params = {Value::integer(src), Value::integer(src + 3)};
    eval::StatementCells cells;
    cells.params = params;
    auto guard = eval::StatementCellsGuard::install(cells);
    ASSERT_TRUE(guard);
    const auto taken = prefix_template->scan(params);
    ASSERT_TRUE(taken);
    const AccessPath planned = plan_access_path(table, &where, true);
    ASSERT_TRUE(std::holds_alternative<PkPrefixScan>(planned));
    EXPECT_EQ(taken->prefix, std::get<PkPrefixScan>(planned).prefix);
  }
}

}  // namespace
}  // namespace orvanta::sql::plan::key_prefix_template_test
