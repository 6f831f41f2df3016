// The qualified-reference check: references resolved against the FROM items
// in scope and rewritten to their canonical qualifier, unresolved and
// ambiguous qualifiers refused, and the pseudo-row qualifiers of trigger
// bodies, RETURNING lists and ON CONFLICT DO UPDATE.
#include <gtest/gtest.h>

#include "lowering_test_util.h"
#include "sql/frontend/pseudo_rows.h"
#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

using test::item;
using test::parsed;

// The select list and WHERE of the outermost SELECT, or the error message.
std::string checked(std::string_view sql, bool allow_unresolved = false) {
  auto r = parse_statement(sql, allow_unresolved);
  if (!r) return r.error().message();
  const SelectStmt* s = r->as<SelectQuery>()->body.as_select();
  std::string out;
  for (const SelectItem& item : s->columns) out += (out.empty() ? "" : ", ") + debug_string(item);
  if (s->where_clause) out += " WHERE " + debug_string(*s->where_clause);
  return out;
}

std::string qc(const char* table, const char* column) {
  return std::string("QualifiedColumn { table: \"") + table + "\", column: \"" + column + "\" }";
}

TEST(QualifierCheck, ReferencesResolveToTheirFromItems) {
  struct Case {
    const char* sql;
    std::string want;
  };
  const Case cases[] = {
      // the reference is folded; the output name keeps the letter case written
      {"SELECT T.a FROM t", item(qc("t", "a"), "T.a")},
      {"SELECT X.a FROM t AS x", item(qc("x", "a"), "X.a")},
      {"SELECT x.A FROM t AS x", item(qc("x", "a"))},
      {"SELECT t.a FROM t AS x", "column 't.a' not found"},
      // the part after the last dot selects the item; the output name stays as written
      {"SELECT t.a FROM s.t", item(qc("s.t", "a"), "t.a")},
      {"SELECT t.a AS y FROM S.T", item(qc("s.t", "a"), "y")},
      {"SELECT a FROM t, t WHERE t.k = 1", "column 't.k' is ambiguous"},
      {"SELECT a FROM t JOIN u AS t ON true WHERE t.k = 1", "column 't.k' is ambiguous"},
      // a subquery's own FROM item shadows the outer one; outer items stay visible
      {"SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM t WHERE t.k = 1)", item("Literal(Integer(1))") +
           " WHERE Exists { subquery: SelectStmt { columns: [" + item("Literal(Integer(1))") +
           "], from: Some(\"t\"), from_alias: None, from_subquery: None, from_args: None, from_json_table: None, "
           "joins: [], distinct: false, where_clause: Some(BinaryOp { left: " + qc("t", "k") +
           ", op: Eq, right: Literal(Integer(1)) }), order_by: [], limit: None, offset: None, group_by: [], having: "
           "None }, negated: false }"},
      {"SELECT 1 FROM t AS x WHERE x.a IN (SELECT u.a FROM u WHERE u.b = X.b)", "ok"},
      // lateral derived tables see the items before them, others do not
      {"SELECT 1 FROM t, LATERAL (SELECT t.a) AS s", "ok"},
      {"SELECT 1 FROM t, (SELECT t.a) AS s", "column 't.a' not found"},
      // every FROM item is visible to every ON clause
      {"SELECT 1 FROM t JOIN u ON t.a = w.a JOIN w ON true", "ok"},
      // CTE names are FROM items like tables
      {"WITH c AS (SELECT 1 AS x) SELECT c.x FROM c", "ok"},
      {"WITH c AS (SELECT z.x FROM t) SELECT 1", "column 'z.x' not found"},
      // set operations check each operand
      {"SELECT t.a FROM t UNION SELECT q.a FROM u", "column 'q.a' not found"},
      // old and new are pseudo-rows only in trigger bodies and RETURNING
      {"SELECT old.a FROM t", "column 'old.a' not found"},
      {"SELECT Old.a FROM t AS OLD", item(qc("old", "a"), "Old.a")},
  };
  for (const Case& c : cases) {
    std::string got = checked(c.sql);
    if (c.want == "ok" && got.find("not found") == std::string::npos && got.find("ambiguous") == std::string::npos)
      got = "ok";
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

TEST(QualifierCheck, LenientParsesKeepUnresolvedReferences) {
  EXPECT_EQ(checked("SELECT x.a FROM t", true), item(qc("x", "a")));
  EXPECT_EQ(checked("SELECT t.a FROM t, t", true), item(qc("t", "a")));
  // what resolves is still rewritten
  EXPECT_EQ(checked("SELECT t.a, x.b FROM s.t", true), item(qc("s.t", "a"), "t.a") + ", " + item(qc("x", "b")));
  // a view body is checked strictly only when the view is created strictly
  EXPECT_EQ(parsed("CREATE VIEW v AS SELECT x.a FROM t"), "column 'x.a' not found");
  EXPECT_EQ(parsed("CREATE VIEW v AS SELECT x.a FROM t", true).rfind("CreateView(", 0), 0u);
  // EXPLAIN is looked through
  EXPECT_EQ(parsed("EXPLAIN SELECT x.a FROM t"), "column 'x.a' not found");
}

Expr expr(std::string_view sql) {
  auto e = test::lower_text(sql);
  EXPECT_TRUE(e) << sql;
  return e ? std::move(*e) : Expr{};
}

Result<void, SqlError> check(Statement& s) {
  QualifierScopes scopes;
  return rewrite_pseudo_rows(scopes, s);
}

std::vector<SelectItem> returning_of(std::string_view sql) {
  return {SelectItem{SelectItem::Expression{expr(sql), std::nullopt}}};
}

TEST(QualifierCheck, InsertSeesExcludedOnlyInDoUpdate) {
  const auto insert = [](Expr value, Expr set_value, std::vector<SelectItem> returning) {
    InsertStmt s;
    s.table = "t";
    std::vector<std::vector<Expr>> rows(1);
    rows[0].push_back(std::move(value));
    s.source.source = InsertSource::Values{std::move(rows)};
    ConflictAction::DoUpdate update;
    update.assignments.emplace_back("v", std::move(set_value));
    s.on_conflict = OnConflictClause{std::nullopt, ConflictAction{std::move(update)}};
    s.returning = std::move(returning);
    return make_statement(std::move(s));
  };
  Statement ok = insert(expr("1"), expr("excluded.v + T.v"), returning_of("new.v"));
  ASSERT_TRUE(check(ok));
  EXPECT_EQ(debug_string(std::get<ConflictAction::DoUpdate>(ok.as<InsertStmt>()->on_conflict->action.action)
                             .assignments[0]
                             .second),
            "BinaryOp { left: " + qc("excluded", "v") + ", op: Add, right: " + qc("t", "v") + " }");

  Statement in_returning = insert(expr("1"), expr("1"), returning_of("excluded.v"));
  EXPECT_EQ(check(in_returning).error().message(), "column 'excluded.v' not found");
  Statement in_values = insert(expr("excluded.v"), expr("1"), {});
  EXPECT_EQ(check(in_values).error().message(), "column 'excluded.v' not found");
}

TEST(QualifierCheck, DmlTargetsAndReturningPseudoRows) {
  DeleteStmt del;
  del.table = "S.T";
  del.where_clause = expr("t.id = 1");
  del.returning = returning_of("OLD.v");
  Statement d = make_statement(std::move(del));
  ASSERT_TRUE(check(d));
  EXPECT_EQ(debug_string(*d.as<DeleteStmt>()->where_clause),
            "BinaryOp { left: " + qc("s.t", "id") + ", op: Eq, right: Literal(Integer(1)) }");

  UpdateStmt upd;
  upd.table = "t";
  upd.assignments.emplace_back("a", expr("u.a"));
  Statement u = make_statement(std::move(upd));
  EXPECT_EQ(check(u).error().message(), "column 'u.a' not found");
}

TEST(QualifierCheck, TriggerBodiesSeeOldAndNew) {
  // Body statements lowered leniently, as a trigger lowering hands them over.
  auto body = parse_sql("SELECT new.a, old.b FROM u; SELECT old.a FROM u AS old", true);
  ASSERT_TRUE(body) << body.error().message();
  CreateTriggerStmt trigger;
  trigger.name = "tr";
  trigger.target = "t";
  trigger.when_expr = expr("NEW.a > OLD.a");
  trigger.body = std::move(*body);
  Statement s = make_statement(std::move(trigger));
  ASSERT_TRUE(check(s));
  // A FROM item named old takes precedence over the pseudo-row.
  const SelectStmt* second = s.as<CreateTriggerStmt>()->body[1].as<SelectQuery>()->body.as_select();
  EXPECT_EQ(debug_string(second->columns[0]), item(qc("old", "a")));

  auto stray = parse_sql("SELECT z.a FROM u", true);
  CreateTriggerStmt bad;
  bad.body = std::move(*stray);
  Statement b = make_statement(std::move(bad));
  EXPECT_EQ(check(b).error().message(), "column 'z.a' not found");
}

}  // namespace
}  // namespace orvanta::sql::frontend
