// Lowering is total over the parser's fuzz inputs: every expression the
// parser accepts lowers to a tree or to an error, never a crash, and a lowered
// tree is never deeper than its input plus a constant. Every tree is then put
// through the walks, the renderings and a deep copy.
#include <gtest/gtest.h>

#include "sql/frontend/expr_placement.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/tree_debug.h"
#include "sql/parser/dialect.h"
#include "sql/parser/fuzz_inputs.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace {

void exercise_tree(const Expr& e) {
  (void)debug_string(e);
  (void)e.to_sql();
  const Expr copy = e.clone();
  EXPECT_EQ(debug_string(copy), debug_string(e));
  std::optional<std::string> volatile_call;
  e.contains_volatile_function(volatile_call);
  (void)contains_subquery(e);
  (void)e.contains_aggregate(true);
  (void)check_stored_expr_rules(e);
  (void)scan_time_dependence(e);
  (void)has_runtime_bound_columns(e);
}

// Nodes that only later passes make.
bool has_later_pass_nodes(const Expr& e) {
  class Finder final : public ExprVisitor {
   public:
    bool found = false;
    WalkStep visit(const Expr& x) override {
      found = x.is<Expr::BoundColumn>() || x.is<Expr::InputRef>() || x.is<Expr::InSet>();
      return found ? WalkStep::Stop : WalkStep::Continue;
    }
  } finder;
  walk(e, finder);
  return finder.found;
}

void lower_one(const parser::Expr& parsed) {
  auto lowered = lower_expr(parsed);
  if (!lowered) {
    EXPECT_FALSE(lowered.error().message().starts_with("internal error")) << lowered.error().message();
    return;
  }
  EXPECT_LE(expr_height(*lowered), parsed.depth + 2) << parser::debug_string(parsed);
  EXPECT_FALSE(has_later_pass_nodes(*lowered)) << parser::debug_string(parsed);
  exercise_tree(*lowered);
  (void)check_aggregate_window_placement(parsed, "GENERATED");
}

// The expressions of a parsed SELECT statement: select list, WHERE, GROUP BY
// and HAVING.
void lower_statement_expressions(const parser::Statement& statement) {
  const auto* query_statement = statement.as<parser::QueryStatement>();
  if (!query_statement || !query_statement->query || !query_statement->query->body) return;
  const auto* select_box = std::get_if<parser::Box<parser::Select>>(&query_statement->query->body->body);
  if (!select_box || !*select_box) return;
  const parser::Select& select = **select_box;
  for (const parser::SelectItem& item : select.projection)
    if (item.kind == parser::SelectItem::Kind::Expr || item.kind == parser::SelectItem::Kind::ExprWithAlias)
      lower_one(item.expr);
  if (select.selection) lower_one(*select.selection);
  if (select.group_by)
    for (const parser::Expr& e : select.group_by->exprs) lower_one(e);
  if (select.having) lower_one(*select.having);
}

bool lower_or_fail(std::string_view sql) {
  for (const parser::Dialect* d : {static_cast<const parser::Dialect*>(&parser::orvanta_dialect()),
                                   static_cast<const parser::Dialect*>(&parser::generic_dialect())}) {
    if (auto statements = parser::parse_sql_text(sql, *d))
      for (const parser::Statement& s : *statements) lower_statement_expressions(s);
    if (auto e = parser::parse_expr_text(*d, sql)) lower_one(*e);
  }
  return !::testing::Test::HasFatalFailure();
}

TEST(LoweringFuzz, EveryPrefixOfTheCorpusLowersOrFails) { parser::testing::for_each_corpus_prefix(lower_or_fail); }
TEST(LoweringFuzz, EveryByteProbeLowersOrFails) { parser::testing::for_each_byte_probe(lower_or_fail); }
TEST(LoweringFuzz, RandomMutationsLowerOrFail) { parser::testing::for_each_corpus_mutation(lower_or_fail); }
TEST(LoweringFuzz, RandomTokenSoupLowersOrFails) { parser::testing::for_each_token_soup(lower_or_fail); }

}  // namespace
}  // namespace orvanta::sql::frontend
