// Foreign syntax reaches the lowering as a tree that carries the construct it
// refuses by name: the engine dialect rejects the text, the generic fallback
// reads it. Statements the engine never runs (GRANT, COPY, MERGE) parse under
// the engine dialect and render back for the "statement type: " message.
#include <gtest/gtest.h>

#include <functional>

#include "parsed_statement.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::parser {
namespace {

using testing::one;
using testing::query_of;
using testing::select_of;


// Looks only at the first FROM item, not at its joins. An empty FROM or another kind of source
// gives the shared empty table, which is static so that the returned reference stays valid;
// otherwise the reference points into the statement's tree.
const NamedTable& table_of(const Statement& s) {
  static const NamedTable empty;
  const Select& sel = select_of(s);
  const NamedTable* t = sel.from.empty() ? nullptr : std::get_if<NamedTable>(&sel.from[0].relation.factor);
  return t ? *t : empty;
}

// An index past the end of the projection gives the shared empty expression instead of reading out
// of range, as happens with a FROM-first query that has no SELECT list.
const Expr& item(const Statement& s, size_t i = 0) {
  static const Expr empty;
  const Select& sel = select_of(s);
  return i < sel.projection.size() ? sel.projection[i].expr : empty;
}

// One text and the check that its tree holds the foreign construct. The check gets the parsed
// statement and returns a plain bool, so it cannot say by itself which part was missing.
struct ForeignFormCase {
  const char* sql;
  std::function<bool(const Statement&)> carries;
};

// Each text is parsed twice. The engine dialect has to reject it first, which proves that the tree
// checked afterwards came from the generic fallback; a text that both dialects accept does not
// belong in these tables. The trace adds the SQL to a failure, since the checks yield only true or
// false.
void expect_cases(const std::vector<ForeignFormCase>& cases) {
  for (const ForeignFormCase& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_FALSE(parse_sql_text(c.sql, orvanta_dialect()));
    EXPECT_TRUE(c.carries(one(c.sql)));
  }
}

// The query clauses refused in the order FETCH, locking, FOR, SETTINGS,
// FORMAT, pipes, INTERPOLATE, LIMIT BY, and WITH FILL on an ORDER BY item.
TEST(ForeignFormsTree, QueryClauses) {
  // Counts in these checks follow the text: FOR XML PATH('r'), ROOT('x') gives two options, and
  // the two |> steps give two pipes with LIMIT at index 1. LIMIT 1 BY a, b puts its two
  // expressions in limit_by.
  expect_cases({
      {"SELECT a FROM t FOR XML PATH('r'), ROOT('x')",
       [](const Statement& s) { return query_of(s).for_clause->kind == ForClause::Kind::Xml &&
                                       query_of(s).for_clause->options.size() == 2; }},
      {"SELECT a FROM t FOR JSON AUTO", [](const Statement& s) { return query_of(s).for_clause->kind == ForClause::Kind::Json; }},
      {"SELECT a FROM t FOR BROWSE", [](const Statement& s) { return query_of(s).for_clause->kind == ForClause::Kind::Browse; }},
      {"SELECT a FROM t SETTINGS max_threads = 1", [](const Statement& s) { return query_of(s).settings->size() == 1; }},
      {"SELECT a FROM t FORMAT JSON", [](const Statement& s) { return query_of(s).format->value == "JSON"; }},
      {"SELECT a FROM t |> WHERE a > 1 |> LIMIT 2",
       [](const Statement& s) { return query_of(s).pipes.size() == 2 && query_of(s).pipes[1].kind == PipeOperator::Kind::Limit; }},
      {"SELECT a FROM t ORDER BY a INTERPOLATE (b AS b + 1)",
       [](const Statement& s) { return query_of(s).order_by->interpolate->items.size() == 1; }},
      {"SELECT a FROM t ORDER BY a WITH FILL STEP 2",
       [](const Statement& s) { return bool(query_of(s).order_by->exprs[0].with_fill->step); }},
      {"SELECT a FROM t LIMIT 1 BY a, b", [](const Statement& s) { return query_of(s).limit.limit_by.size() == 2; }},
  });
  // FETCH wins over LIMIT in the lowering: both are kept.
  const Query& q = query_of(one("SELECT a FROM t LIMIT 1 FETCH FIRST 3 ROWS ONLY"));
  EXPECT_TRUE(q.fetch && q.limit.limit);
}

TEST(ForeignFormsTree, SelectClauses) {
  // The hint case quotes its column with back quotes on purpose. To the engine dialect a hint is a
  // mere comment, so with a plain column it would accept the text and expect_cases would fail; the
  // back quotes force the fallback. The hint is kept with its inner blanks, as " NO_INDEX(t) ".
  expect_cases({
      {"SELECT /*+ NO_INDEX(t) */ `a` FROM t", [](const Statement& s) { return select_of(s).hints == std::vector<std::string>{" NO_INDEX(t) "}; }},
      {"SELECT HIGH_PRIORITY SQL_NO_CACHE a FROM t",
       [](const Statement& s) { return select_of(s).modifiers == std::vector<std::string>{"HIGH_PRIORITY", "SQL_NO_CACHE"}; }},
      {"SELECT a FROM t LATERAL VIEW OUTER explode(x) tv AS y",
       [](const Statement& s) { return select_of(s).lateral_views.size() == 1 && select_of(s).lateral_views[0].outer; }},
      {"SELECT a FROM t PREWHERE a > 1", [](const Statement& s) { return bool(select_of(s).prewhere); }},
      {"SELECT a FROM t CLUSTER BY a", [](const Statement& s) { return select_of(s).cluster_by.size() == 1; }},
      {"SELECT a FROM t DISTRIBUTE BY a SORT BY b", [](const Statement& s) {
         return select_of(s).distribute_by.size() == 1 && select_of(s).sort_by.size() == 1; }},
      {"SELECT AS STRUCT 1 AS a", [](const Statement& s) { return select_of(s).value_table_mode == ValueTableMode::AsStruct; }},
      {"SELECT AS VALUE 1", [](const Statement& s) { return select_of(s).value_table_mode == ValueTableMode::AsValue; }},
      {"FROM t", [](const Statement& s) { return select_of(s).from_first && select_of(s).projection.empty(); }},
      {"FROM t SELECT a", [](const Statement& s) { return select_of(s).from_first && select_of(s).projection.size() == 1; }},
      // TOP comes before INTO in the refusal order; both are carried.
      {"SELECT TOP 5 * FROM t INTO x", [](const Statement& s) { return select_of(s).top && select_of(s).into->trailing; }},
  });
  // CONNECT BY keeps both conditions in either order, and PRIOR is an
  // operator only there.
  const Select& c = select_of(one("SELECT a FROM emp CONNECT BY NOCYCLE PRIOR id = mgr START WITH mgr IS NULL"));
  ASSERT_TRUE(c.connect_by);
  // start_first records the written order of the two conditions. START WITH comes second in this
  // text, so it is false although start_with is set.
  EXPECT_TRUE(c.connect_by->nocycle && c.connect_by->start_with && !c.connect_by->start_first);
  const BinaryExpr* eq = c.connect_by->condition->as<BinaryExpr>();
  ASSERT_NE(eq, nullptr);
  // PRIOR binds tighter than the comparison: PRIOR id = mgr is (PRIOR id) = mgr, so the operator
  // sits on the left operand and not above the whole condition.
  EXPECT_EQ(eq->left->as<UnaryExpr>()->op, UnaryOp::Prior);
  // The back-quoted table makes the engine dialect fail, so this checks the generic dialect:
  // outside CONNECT BY, even there, prior is an ordinary column name.
  EXPECT_NE(item(one("SELECT prior FROM `t`")).as<Identifier>(), nullptr);
}

TEST(ForeignFormsTree, FromItemsAndJoins) {
  // The PARTITION case needs its back-quoted table. With a plain t, the engine dialect would read
  // partition as an alias with a column list, as the check after the table shows, and the text
  // would never reach the fallback.
  expect_cases({
      {"SELECT * FROM t WITH (NOLOCK)", [](const Statement& s) { return table_of(s).hints->size() == 1; }},
      {"SELECT * FROM t FOR SYSTEM_TIME AS OF '2020-01-01'", [](const Statement& s) { return table_of(s).version->system_time; }},
      {"SELECT * FROM `t` PARTITION (p1, p2)", [](const Statement& s) { return table_of(s).partitions->size() == 2; }},
      {"SELECT * FROM t USE INDEX (i) FORCE KEY FOR JOIN (j)", [](const Statement& s) {
         const auto& h = table_of(s).index_hints;
         // The hints keep their written order, so index 1 is FORCE KEY FOR JOIN (j), whose type
         // and FOR target are both recorded.
         return h.size() == 2 && h[1].type == IndexHint::Type::Force && h[1].for_clause == IndexHint::For::Join; }},
      {"SELECT * FROM numbers(10, SETTINGS a = 1)", [](const Statement& s) {
         // The trailing SETTINGS part is split from the arguments: numbers(10, SETTINGS a = 1) has
         // one argument, 10, and one setting.
         return table_of(s).args->size() == 1 && table_of(s).args_settings->size() == 1; }},
      {"SELECT * FROM a STRAIGHT_JOIN b ON true",
       [](const Statement& s) { return select_of(s).from[0].joins[0].kind == JoinKind::StraightJoin; }},
      {"SELECT * FROM a ASOF JOIN b MATCH_CONDITION (a.t >= b.t)", [](const Statement& s) {
         const Join& j = select_of(s).from[0].joins[0];
         return j.kind == JoinKind::AsOf && j.match_condition; }},
      {"WITH a AS (SELECT 1) FROM b, c AS (SELECT 2) SELECT 1",
       [](const Statement& s) { return query_of(s).with->ctes[0].from->value == "b" && !query_of(s).with->ctes[1].from; }},
  });
  // Under the engine dialect these words stay aliases, as PostgreSQL reads them.
  EXPECT_EQ(table_of(one("SELECT * FROM t partition (p1)")).alias->name.value, "partition");
  // The engine dialect accepts this text, so the fallback is not tried: it is a plain join whose
  // left table has the alias asof, not an ASOF join.
  EXPECT_EQ(table_of(one("SELECT * FROM t asof JOIN u ON true")).alias->name.value, "asof");
}

// The expression lowering refuses these with "expression: " and the debug
// rendering, which names the form.
TEST(ForeignFormsTree, ExpressionFormsAreNamedInTheirDebugRendering) {
  // The expected string is the name of the form followed by its SQL rendering in parentheses, so
  // each row checks both which node was built and that it renders back to its source text.
  const std::pair<const char*, const char*> cases[] = {
      {"CONVERT(a USING utf8)", "Convert(CONVERT(a USING utf8))"},
      {"CONVERT(a, CHAR(3))", "Convert(CONVERT(a, CHAR(3)))"},
      {"STRUCT(1 AS a)", "Struct(STRUCT(1 AS a))"},
      {"{'k': 1}", "Dictionary({'k': 1})"},
      {"MAP {1: 'a'}", "Map(MAP {1: 'a'})"},
      {"MATCH (a, b) AGAINST ('x' IN BOOLEAN MODE)", "MatchAgainst(MATCH (a, b) AGAINST ('x' IN BOOLEAN MODE))"},
      {"_utf8'x'", "IntroducedString(_utf8'x')"},
      {"b (+)", "OuterJoin(b (+))"},
  };
  for (const auto& [text, debug] : cases) {
    SCOPED_TRACE(text);
    // The back-quoted table keeps the engine dialect from accepting any of these texts, so every
    // row is read by the generic dialect even where the expression alone might pass as an ordinary
    // call.
    const Statement& s = one("SELECT " + std::string(text) + " FROM `t`");
    EXPECT_EQ(debug_string(item(s)), debug);
  }
  const Struct* st = item(one("SELECT STRUCT(1, 2 AS b) FROM `t`")).as<Struct>();
  ASSERT_NE(st, nullptr);
  // An AS inside STRUCT wraps the field in a Named node. In STRUCT(1, 2 AS b) that is the second
  // field, with the name b.
  EXPECT_EQ(st->fields[1].as<Named>()->name.value, "b");
  // Both arguments have a bare name to the left of the arrow, so the right side has to tell them
  // apart: x + 1 makes a lambda, while the string 'k' makes the arrow a binary operator, the JSON
  // lookup.
  const Function& f = item(one("SELECT f(x -> x + 1, doc -> 'k') FROM `t`")).as<FunctionCall>()->function;
  EXPECT_EQ(debug_string(*std::get<Box<Expr>>(f.args.args[0].value)), "Lambda(x -> x + 1)");
  EXPECT_NE(std::get<Box<Expr>>(f.args.args[1].value)->as<BinaryExpr>(), nullptr);
  // The engine dialect reads the same spellings as PostgreSQL does.
  EXPECT_EQ(item(one("SELECT f(x -> 1)")).as<FunctionCall>()->function.args.args.size(), 1u);
  // Three arguments fit an ordinary function call, and the engine dialect accepts the text, so no
  // Convert node is built.
  EXPECT_NE(item(one("SELECT convert(a, 'x', 'y')")).as<FunctionCall>(), nullptr);
}

// The function-call refusals: parametric calls and the argument clauses
// ON OVERFLOW, HAVING MIN/MAX and RETURNING.
TEST(ForeignFormsTree, FunctionCallForms) {
  // In a parametric call the first parenthesised list goes to parameters and the second to args,
  // so 0.5 and x must not change places.
  const Function& p = item(one("SELECT quantile(0.5)(x) FROM t")).as<FunctionCall>()->function;
  ASSERT_TRUE(p.parameters);
  EXPECT_EQ(to_sql(*std::get<Box<Expr>>(p.parameters->args[0].value)), "0.5");
  EXPECT_EQ(to_sql(*std::get<Box<Expr>>(p.args.args[0].value)), "x");
  // With no declared return type the lambda returns a copy of the clause, so the constants below
  // do not refer into a tree. at(0) throws when the call has no clause, which fails the test
  // instead of reading past the end.
  const auto clause = [](const Statement& s) { return item(s).as<FunctionCall>()->function.args.clauses.at(0); };
  const FunctionArgClause overflow = clause(one("SELECT listagg(x, ',' ON OVERFLOW TRUNCATE '...' WITH COUNT) FROM t"));
  EXPECT_EQ(overflow.kind, FunctionArgClause::Kind::OnOverflow);
  EXPECT_TRUE(overflow.overflow_truncate && overflow.overflow_with_count);
  const FunctionArgClause having = clause(one("SELECT any_value(x HAVING MAX y) FROM t"));
  EXPECT_EQ(having.kind, FunctionArgClause::Kind::Having);
  EXPECT_TRUE(having.having_max);
  // RETURNING is standard SQL/JSON: the engine dialect reads it too.
  ParseResult<std::vector<Statement>> r = parse_sql_text("SELECT json_object('a', 1 RETURNING jsonb)", orvanta_dialect());
  ASSERT_TRUE(r);
  // This checks the tree parsed by the engine dialect itself and not one from the fallback, as the
  // point is that the engine dialect reads RETURNING without help.
  EXPECT_EQ(clause((*r)[0]).kind, FunctionArgClause::Kind::JsonReturning);
}

// The INSERT features refused in the order hints, OR policy, IGNORE,
// OVERWRITE, REPLACE INTO, proposed-row alias, SET, PARTITION, priority,
// SETTINGS, FORMAT, then the non-table target.
TEST(ForeignFormsTree, DmlFeatures) {
  // The declared return type avoids copying the whole Insert for each check. The pointer from as
  // is dereferenced untested, so only INSERT statements may be passed in.
  const auto ins = [](const Statement& s) -> const Insert& { return *s.as<Insert>(); };
  // Capturing ins by reference is fine because expect_cases runs every check before it returns.
  // The hint cases again use back quotes to force the fallback. A column list written after
  // PARTITION (p = 1) lands in after_columns, and INSERT with SET or with a bare FORMAT has no
  // source, as neither VALUES nor a query follows.
  expect_cases({
      {"INSERT /*+ APPEND */ INTO t VALUES (`a`)", [&](const Statement& s) { return ins(s).hints.size() == 1; }},
      {"INSERT INTO t VALUES (1) AS new ON DUPLICATE KEY UPDATE a = new.a",
       [&](const Statement& s) { return ins(s).row_alias->name.value == "new"; }},
      {"INSERT INTO t SET a = 1", [&](const Statement& s) { return ins(s).set_assignments.size() == 1 && !ins(s).source; }},
      {"INSERT INTO t PARTITION (p = 1) (a) VALUES (1)",
       [&](const Statement& s) { return ins(s).partition->size() == 1 && ins(s).after_columns.size() == 1; }},
      {"INSERT INTO t SETTINGS x = 1 VALUES (1)", [&](const Statement& s) { return ins(s).settings->size() == 1; }},
      {"INSERT INTO t FORMAT CSV", [&](const Statement& s) { return ins(s).format->name.value == "CSV" && !ins(s).source; }},
      {"INSERT INTO TABLE FUNCTION remote('h') VALUES (1)",
       [&](const Statement& s) { return ins(s).table_function && ins(s).table_function_keyword; }},
      {"UPDATE /*+ x */ `t` SET a = 1", [](const Statement& s) { return s.as<Update>()->hints.size() == 1; }},
      {"DELETE /*+ x */ FROM `t`", [](const Statement& s) { return s.as<Delete>()->hints.size() == 1; }},
      {"TRUNCATE t PARTITION (p = 1)", [](const Statement& s) { return s.as<Truncate>()->partitions->size() == 1; }},
      {"TRUNCATE t ON CLUSTER c", [](const Statement& s) { return s.as<Truncate>()->on_cluster->value == "c"; }},
  });
  // A hint is a comment to the engine dialect: valid SQL keeps running.
  EXPECT_TRUE(one("UPDATE /*+ x */ t SET a = 1").as<Update>()->hints.empty());
}

// Input is in lower case so that the rendering shows what is normalised: keywords of the statement
// come back in upper case and names stay as they are. COPY options are the exception and come back
// as written, as in WITH (format csv) and csv header.
TEST(ForeignFormsTree, StatementsRefusedAsStatementTypesRenderBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"grant select, insert (a) on table t to alice with grant option",
       "GRANT SELECT, INSERT (a) ON TABLE t TO alice WITH GRANT OPTION"},
      {"revoke all privileges on all tables in schema s from r restrict",
       "REVOKE ALL PRIVILEGES ON ALL TABLES IN SCHEMA s FROM r RESTRICT"},
      {"copy t (a) from stdin with (format csv)", "COPY t (a) FROM STDIN WITH (format csv)"},
      {"copy (select 1) to '/tmp/o' csv header", "COPY (SELECT 1) TO '/tmp/o' csv header"},
      {"merge into t using s on t.id = s.id when matched then delete when not matched then insert values (s.id)",
       "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT VALUES (s.id)"},
  };
  for (const auto& [sql, rendered] : cases) {
    ParseResult<std::vector<Statement>> r = parse_sql_text(sql, orvanta_dialect());
    // The message is streamed only when the assertion fails, which is also the only case in which
    // r holds an error.
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
    EXPECT_EQ(to_sql((*r)[0]), rendered);
  }
  const Merge& m = *one("MERGE INTO t AS x USING s ON x.k = s.k WHEN MATCHED AND s.d THEN UPDATE SET v = s.v "
                        "WHEN NOT MATCHED BY SOURCE THEN DO NOTHING").as<Merge>();
  // The clauses keep their written order, WHEN MATCHED first. The size is asserted because the
  // lines after it index both clauses.
  ASSERT_EQ(m.clauses.size(), 2u);
  EXPECT_TRUE(m.clauses[0].predicate);
  EXPECT_EQ(m.clauses[0].assignments.size(), 1u);
  // BY SOURCE has its own match kind and is not folded into plain NOT MATCHED.
  EXPECT_EQ(m.clauses[1].match, MergeClause::Match::NotMatchedBySource);
  EXPECT_EQ(m.clauses[1].action, MergeClause::Action::DoNothing);
  EXPECT_EQ(one("COPY t TO PROGRAM 'x'").as<Copy>()->target, Copy::Target::Program);
}

// Forms the lowering accepts while dropping a part (CAST ... FORMAT, view
// options) or refuses by name (an empty index key list, MERGE as a WITH body).
TEST(ForeignFormsTree, FormsOutsideFromCarryWhatTheLoweringReads) {
  // FORMAT and its AT TIME ZONE are split into two fields, format holding YYYY and format_zone
  // holding UTC, so the zone does not become an operator applied to the format string.
  const Cast* cast = item(one("SELECT CAST(x AS TEXT FORMAT 'YYYY' AT TIME ZONE 'UTC') FROM t")).as<Cast>();
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->format->text, "YYYY");
  EXPECT_EQ(cast->format_zone->text, "UTC");
  // The empty parentheses parse as an index with no keys. Rejecting them here would lose the
  // refusal by name that the lowering gives.
  EXPECT_TRUE(one("CREATE INDEX i ON t ()").as<CreateIndex>()->columns.empty());
  const With& with = *query_of(one("WITH m AS (MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE) SELECT 1")).with;
  // A WITH body that is not a query is held as a StatementBody in the same variant that otherwise
  // holds a Select, so get_if gives null if the MERGE were read as anything else.
  const StatementBody* body = std::get_if<StatementBody>(&with.ctes.at(0).query->body->body);
  ASSERT_NE(body, nullptr);
  EXPECT_NE(body->statement->as<Merge>(), nullptr);
  // View options are PostgreSQL syntax: the engine dialect reads them.
  ParseResult<std::vector<Statement>> view =
      parse_sql_text("CREATE VIEW v WITH (security_barrier) AS SELECT 1", orvanta_dialect());
  ASSERT_TRUE(view) << view.error().message;
  // An option without a value, like security_barrier here, still counts as one entry.
  EXPECT_EQ((*view)[0].as<CreateView>()->with_options.size(), 1u);
}

TEST(ForeignFormsTree, WindowFrameExclusion) {
  // NO OTHERS has a value of its own even though it excludes nothing, so the tree shows that the
  // clause was written.
  const std::pair<const char*, WindowFrame::Exclude> cases[] = {
      {"EXCLUDE CURRENT ROW", WindowFrame::Exclude::CurrentRow},
      {"EXCLUDE GROUP", WindowFrame::Exclude::Group},
      {"EXCLUDE TIES", WindowFrame::Exclude::Ties},
      {"EXCLUDE NO OTHERS", WindowFrame::Exclude::NoOthers},
  };
  for (const auto& [clause, kind] : cases) {
    // Only the EXCLUDE clause changes between rounds. It goes inside the OVER parentheses after
    // the frame bounds, because it belongs to the frame and is read back from there.
    const std::string sql = "SELECT sum(x) OVER (ORDER BY t ROWS BETWEEN 1 PRECEDING AND CURRENT ROW " +
                            std::string(clause) + ") FROM t";
    ParseResult<std::vector<Statement>> r = parse_sql_text(sql, orvanta_dialect());
    ASSERT_TRUE(r) << sql;
    EXPECT_EQ(item((*r)[0]).as<FunctionCall>()->function.over->frame->exclude, kind);
  }
  // A word other than the four forms after EXCLUDE makes the parse fail; it is not skipped or
  // taken as no exclusion.
  EXPECT_FALSE(parse_sql_text("SELECT sum(x) OVER (ROWS CURRENT ROW EXCLUDE x) FROM t", orvanta_dialect()));
}

}  // namespace
}  // namespace orvanta::sql::parser
