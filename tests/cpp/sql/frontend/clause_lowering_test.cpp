// The clauses around data-modifying statements: RETURNING lists, UPDATE and
// DELETE targets, SET assignments and ON CONFLICT, lowered from parsed
// statements.
#include <gtest/gtest.h>

#include "sql/frontend/lower_clauses.h"
#include "sql/frontend/tree_debug.h"
#include "sql/parser/parse_entry.h"

namespace orvanta::sql::frontend {
namespace {

parser::Statement parse_one(std::string_view sql) {
  auto parsed = parser::parse_with_dialect_fallback(sql);
  EXPECT_TRUE(parsed && parsed->size() == 1) << sql;
  return parsed ? std::move(parsed->front()) : parser::Statement{};
}

// The RETURNING list of an UPDATE or DELETE, lowered with the target alias.
std::string returning(std::string_view sql) {
  const parser::Statement s = parse_one(sql);
  const std::optional<std::vector<parser::SelectItem>>* items = nullptr;
  std::optional<std::string> alias;
  if (const auto* u = s.as<parser::Update>()) {
    items = &u->returning;
    if (auto target = lower_dml_target(u->table, "UPDATE")) alias = target->alias;
  } else if (const auto* d = s.as<parser::Delete>()) {
    items = &d->returning;
    if (auto target = lower_dml_target(d->from.front(), "DELETE")) alias = target->alias;
  }
  if (!items || !*items) return "no RETURNING";
  auto lowered = lower_returning_list(**items, alias);
  if (!lowered) return lowered.error().message();
  std::string out;
  for (const SelectItem& item : *lowered) out += (out.empty() ? "" : ", ") + debug_string(item);
  return out;
}

TEST(LowerClauses, ReturningLists) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"UPDATE t AS u SET a = 1 RETURNING u.*", "AllColumns"},
      {"UPDATE t AS u SET a = 1 RETURNING U.*, NEW.*, old.*", "AllColumns, AllFromNew, AllFromOld"},
      {"DELETE FROM t RETURNING *, a AS \"A\", b + 1",
       "AllColumns, Expr { expr: Column(\"a\"), alias: Some(\"A\") }, Expr { expr: BinaryOp { left: "
       "Column(\"b\"), op: Add, right: Literal(Integer(1)) }, alias: None }"},
      {"UPDATE t SET a = 1 RETURNING t.*",
       "unsupported: RETURNING t.* \u2014 only old.* and new.* qualified wildcards allowed"},
      {"DELETE FROM t RETURNING * EXCLUDE (a)", "unsupported: wildcard EXCLUDE"},
      {"DELETE FROM t RETURNING count(*)", "unsupported: aggregate functions are not allowed in RETURNING"},
      {"DELETE FROM t RETURNING rank() OVER ()", "unsupported: window functions are not allowed in RETURNING"},
  };
  for (const Case& c : cases) EXPECT_EQ(returning(c.sql), c.want) << c.sql;

  const parser::Statement insert = parse_one("INSERT INTO t AS x VALUES (1) RETURNING x.*");
  auto lowered = lower_insert_returning(insert.as<parser::Insert>()->returning, std::string("x"));
  ASSERT_TRUE(lowered && *lowered);
  EXPECT_EQ(debug_string((**lowered)[0]), "AllColumns");
  auto none = lower_insert_returning(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(LowerClauses, DmlTargetsAndAssignments) {
  const parser::Statement update = parse_one("UPDATE s.T AS x SET A = 1, \"B\" = b + 1");
  const auto* u = update.as<parser::Update>();
  auto target = lower_dml_target(u->table, "UPDATE");
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->name, "s.T");
  EXPECT_EQ(target->alias, std::optional<std::string>("x"));
  // SET columns keep their case.
  auto first = lower_update_assignment(u->assignments[0]);
  auto second = lower_update_assignment(u->assignments[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->first, "A");
  EXPECT_EQ(second->first, "B");
  EXPECT_EQ(debug_string(second->second), "BinaryOp { left: Column(\"b\"), op: Add, right: Literal(Integer(1)) }");

  const parser::Statement tuple = parse_one("UPDATE t SET (a, b) = (1, 2)");
  EXPECT_EQ(lower_update_assignment(tuple.as<parser::Update>()->assignments[0]).error().message(),
            "unsupported: tuple assignment");

  struct Refused {
    const char* sql;
    const char* want;
  };
  const Refused refused[] = {
      {"DELETE FROM a JOIN b ON true", "unsupported: DELETE with joined target"},
      {"UPDATE (SELECT 1) AS x SET a = 1", "unsupported: non-table UPDATE target"},
      {"UPDATE f(1) SET a = 1", "unsupported: UPDATE target function arguments"},
      {"DELETE FROM t TABLESAMPLE BERNOULLI (5)", "unsupported: TABLESAMPLE"},
  };
  for (const Refused& r : refused) {
    const parser::Statement s = parse_one(r.sql);
    Result<DmlTarget, SqlError> lowered = std::unexpected(SqlError(SqlError::Parse{"not a DML statement"}));
    if (const auto* upd = s.as<parser::Update>()) lowered = lower_dml_target(upd->table, "UPDATE");
    if (const auto* del = s.as<parser::Delete>()) lowered = lower_dml_target(del->from.front(), "DELETE");
    ASSERT_FALSE(lowered) << r.sql;
    EXPECT_EQ(lowered.error().message(), r.want) << r.sql;
  }
}

Result<OnConflictClause, SqlError> on_conflict(std::string_view sql) {
  const parser::Statement s = parse_one(sql);
  return lower_on_conflict_clause(*s.as<parser::Insert>()->on);
}

TEST(LowerClauses, OnConflict) {
  auto columns = on_conflict("INSERT INTO t VALUES (1) ON CONFLICT (A, b) DO NOTHING");
  ASSERT_TRUE(columns) << columns.error().message();
  const auto* names = std::get_if<ConflictTarget::Columns>(&columns->target->target);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::holds_alternative<ConflictAction::DoNothing>(columns->action.action));

  auto update = on_conflict("INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT Pk DO UPDATE SET A = 1 WHERE b > 0");
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(std::get<ConflictTarget::Constraint>(update->target->target).name, "pk");
  const auto& action = std::get<ConflictAction::DoUpdate>(update->action.action);
  ASSERT_EQ(action.assignments.size(), 1u);
  EXPECT_EQ(action.assignments[0].first, "a");  // lower-cased here, unlike UPDATE ... SET
  ASSERT_TRUE(action.where_clause);
  EXPECT_EQ(debug_string(*action.where_clause), "BinaryOp { left: Column(\"b\"), op: Gt, right: Literal(Integer(0)) }");

  auto bare = on_conflict("INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->target);

  EXPECT_EQ(on_conflict("INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1").error().message(),
            "parse error: ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT");
  EXPECT_EQ(on_conflict("INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT s.c DO NOTHING").error().message(),
            "parse error: qualified constraint names not supported");
  EXPECT_EQ(on_conflict("INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (a, b) = (1, 2)").error().message(),
            "unsupported: tuple assignment in ON CONFLICT");
}

}  // namespace
}  // namespace orvanta::sql::frontend
