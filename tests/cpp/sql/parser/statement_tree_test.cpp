// The trees the lowering reads: fields of statements, queries and
// expressions, including the forms that are parsed only to be refused.
#include <gtest/gtest.h>


#include "parsed_statement.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::parser {
namespace {

using testing::one;
using testing::query_of;
using testing::select_of;


// Parses SQL text through one() and checks the typed tree it yields: as<>() picks the statement or
// expression type, while query_of and select_of step down to the query and its SELECT. Names and
// literals are compared as stored text, and to_sql serves where a whole subtree is easier to check
// as SQL. References into the tree are read after the expression that called one(), so its result
// has to outlive that expression. The last test works on debug_string instead, partly on parsed
// expressions and partly on nodes built by hand.
TEST(StatementTree, SelectClauses) {
  const Statement& s = one("SELECT DISTINCT a AS x, b y, * FROM s.t AS T, u JOIN v ON u.id = v.id WHERE a > 1 "
                    "GROUP BY a HAVING count(*) > 1 ORDER BY X DESC NULLS FIRST LIMIT 5 OFFSET 2");
  const Select& sel = select_of(s);
  EXPECT_EQ(sel.distinct, Select::Distinct::Distinct);
  ASSERT_EQ(sel.projection.size(), 3u);
  EXPECT_EQ(sel.projection[0].alias.value, "x");
  EXPECT_EQ(sel.projection[1].alias.value, "y");
  EXPECT_EQ(sel.projection[2].kind, SelectItem::Kind::Wildcard);
  // The comma separates two FROM entries, and the JOIN belongs to the entry it follows: t has
  // index 0, while u at index 1 carries the join with v.
  ASSERT_EQ(sel.from.size(), 2u);
  const NamedTable& t = std::get<NamedTable>(sel.from[0].relation.factor);
  EXPECT_EQ(to_sql(t.name), "s.t");
  // The alias was written as T and stays upper case, so the tree keeps the spelling and leaves any
  // folding of names to its readers.
  EXPECT_EQ(t.alias->name.value, "T");
  ASSERT_EQ(sel.from[1].joins.size(), 1u);
  // JOIN without a further word counts as an inner join.
  EXPECT_EQ(sel.from[1].joins[0].kind, JoinKind::Inner);
  EXPECT_EQ(sel.from[1].joins[0].constraint.kind, JoinConstraint::Kind::On);
  const Query& q = query_of(s);
  ASSERT_TRUE(q.order_by);
  // The direction is an optional bool, so DESC is an engaged false. Comparing with a whole
  // optional checks presence and value together; a bare truth test would pass for ASC and DESC
  // alike.
  EXPECT_EQ(q.order_by->exprs[0].asc, std::optional<bool>(false));
  EXPECT_EQ(q.order_by->exprs[0].nulls_first, std::optional<bool>(true));
  EXPECT_EQ(to_sql(*q.limit.limit), "5");
  EXPECT_EQ(to_sql(*q.limit.offset), "2");

  // In the comma form the offset comes first: LIMIT 5, 10 skips 5 rows and returns 10. The parser
  // puts the numbers in the same two fields as LIMIT ... OFFSET, and comma_form records which
  // spelling was used.
  const Query& comma = query_of(one("SELECT a FROM t LIMIT 5, 10"));
  EXPECT_TRUE(comma.limit.comma_form);
  EXPECT_EQ(to_sql(*comma.limit.offset), "5");
  EXPECT_EQ(to_sql(*comma.limit.limit), "10");
}

// ISNULL is the postfix IS NULL, as NOTNULL is IS NOT NULL: never an alias,
// and usable in WHERE; isnull(...) stays a function call.
TEST(StatementTree, IsnullAndNotnullArePostfixTests) {
  // The lower-case notnull in the WHERE clause shows that the postfix words are matched without
  // regard to case.
  const Statement& s = one("SELECT x ISNULL, y NOTNULL, isnull(a, b) FROM t WHERE x ISNULL AND y notnull");
  ASSERT_TRUE(s.as<QueryStatement>()->query);
  const Select& sel = select_of(s);
  ASSERT_EQ(sel.projection.size(), 3u);
  // Only the first two items are postfix tests; the third, the function call, is checked after the
  // loop.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sel.projection[i].kind, SelectItem::Kind::Expr) << i;
    const IsTest* test = sel.projection[i].expr.as<IsTest>();
    // Stops the test here, because the next line dereferences the pointer that as<>() returns.
    ASSERT_NE(test, nullptr) << i;
    EXPECT_EQ(test->kind, i == 0 ? IsKind::Null : IsKind::NotNull);
  }
  EXPECT_NE(sel.projection[2].expr.as<FunctionCall>(), nullptr);
  ASSERT_TRUE(sel.selection);
  // Rendering writes the long forms, so the tree does not remember whether ISNULL or IS NULL was
  // typed.
  EXPECT_EQ(to_sql(*sel.selection), "x IS NULL AND y IS NOT NULL");
}

TEST(StatementTree, SetOperationsNestAsWritten) {
  const Statement& s = one("SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 1");
  const Query& q = query_of(s);
  EXPECT_TRUE(std::holds_alternative<SetOperation>(q.body->body));
  // ORDER BY and LIMIT after a union apply to the whole union. They sit on the outer Query, not on
  // the second SELECT.
  EXPECT_TRUE(q.order_by && q.limit.limit);
  // Set operations group to the left: 1 UNION 2 UNION ALL 3 is (1 UNION 2) UNION ALL 3. The
  // outermost node therefore carries ALL, and its left side is the plain UNION.
  const SetOperation& chain = std::get<SetOperation>(query_of(one("SELECT 1 UNION SELECT 2 UNION ALL SELECT 3")).body->body);
  EXPECT_EQ(chain.quantifier, SetQuantifier::All);
  EXPECT_TRUE(std::holds_alternative<SetOperation>(chain.left->body));
  const SetOperation& paren = std::get<SetOperation>(query_of(one("(SELECT 1) UNION (SELECT 2)")).body->body);
  // A parenthesised operand is kept as a nested Query, unlike the bare SELECT operands above, so
  // the parentheses can still be seen in the tree.
  EXPECT_TRUE(std::holds_alternative<Box<Query>>(paren.left->body));
  // MINUS must be taken as an operator here, although a bare word after an expression could also
  // be read as its alias.
  EXPECT_EQ(std::get<SetOperation>(query_of(one("SELECT 1 MINUS SELECT 2")).body->body).op, SetOperator::Minus);
}

TEST(StatementTree, WithListsAndDataModifyingBodies) {
  const Statement& s = one("WITH RECURSIVE A (X, Y) AS NOT MATERIALIZED (SELECT 1, 2), b AS (INSERT INTO t VALUES (1) RETURNING *) "
                    "SELECT * FROM a");
  const With& w = *query_of(s).with;
  EXPECT_TRUE(w.recursive);
  ASSERT_EQ(w.ctes.size(), 2u);
  EXPECT_EQ(w.ctes[0].alias.columns.size(), 2u);
  // NOT MATERIALIZED is an engaged false, so a reader has to look at the value and not just at
  // whether the hint is there.
  EXPECT_EQ(w.ctes[0].materialized, std::optional<bool>(false));
  // A CTE may hold a data-modifying statement. The INSERT is wrapped in a StatementBody as the
  // body of an ordinary Query, so code that walks CTE queries must expect this alternative next to
  // SELECT and set operations.
  const StatementBody* body = std::get_if<StatementBody>(&w.ctes[1].query->body->body);
  ASSERT_NE(body, nullptr);
  EXPECT_NE(body->statement->as<Insert>(), nullptr);
}

TEST(StatementTree, InsertForms) {
  const Statement& s = one("INSERT INTO MyTable AS m (A, b) VALUES (1, 2) ON CONFLICT (a) DO UPDATE SET b = excluded.b "
                    "WHERE m.b < 3 RETURNING *, new.*");
  const Insert& ins = *s.as<Insert>();
  EXPECT_EQ(to_sql(ins.table), "MyTable");
  EXPECT_EQ(ins.alias->value, "m");
  EXPECT_EQ(ins.columns.size(), 2u);
  // VALUES is not a special field of Insert: the source is a Query whose body is a Values list,
  // the same shape that a bare VALUES statement has.
  EXPECT_TRUE(std::holds_alternative<Values>(ins.source->body->body));
  EXPECT_TRUE(ins.on->action.do_update);
  EXPECT_EQ(ins.on->target->columns[0].value, "a");
  // The WHERE after DO UPDATE SET belongs to the update action. It is held apart from the conflict
  // target, which here has just the column a.
  EXPECT_TRUE(ins.on->action.selection);
  EXPECT_EQ(ins.returning->size(), 2u);
  // In RETURNING, new.* is a qualified wildcard, a kind of its own beside the bare * in front of
  // it.
  EXPECT_EQ((*ins.returning)[1].kind, SelectItem::Kind::QualifiedWildcard);

  EXPECT_TRUE(one("INSERT INTO t DEFAULT VALUES").as<Insert>()->default_values);
  // INSERT OR IGNORE and INSERT IGNORE land in different fields: the first sets a conflict policy,
  // the second a flag. Code that handles one does not see the other.
  EXPECT_EQ(one("INSERT OR IGNORE INTO t VALUES (1)").as<Insert>()->or_policy, ConflictPolicy::Ignore);
  EXPECT_TRUE(one("INSERT IGNORE INTO t VALUES (1)").as<Insert>()->ignore);
  // REPLACE INTO has no node type of its own; it is an Insert with a flag set, so a reader of
  // Insert has to check the flag.
  EXPECT_TRUE(one("REPLACE INTO t VALUES (1)").as<Insert>()->replace_into);
  // ON DUPLICATE KEY UPDATE shares the field used by ON CONFLICT, and this flag tells the two
  // apart.
  EXPECT_TRUE(one("INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 2").as<Insert>()->on->duplicate_key_update);
  EXPECT_TRUE(one("INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT s.c DO NOTHING").as<Insert>()->on->target->on_constraint);
  // An ORDER BY after the VALUES list is attached to the source query, since Insert takes its rows
  // from a full Query.
  EXPECT_TRUE(one("INSERT INTO t VALUES (1) ORDER BY 1").as<Insert>()->source->order_by);
}

TEST(StatementTree, UpdateAndDeleteForms) {
  const Update& up = *one("UPDATE t AS u SET a = 1, (b, c) = (2, 3) FROM v WHERE u.id = v.id RETURNING (SELECT 1)").as<Update>();
  EXPECT_EQ(std::get<NamedTable>(up.table.relation.factor).alias->name.value, "u");
  // A tuple target counts as one assignment: a = 1 has index 0, and (b, c) = (2, 3) as a whole has
  // index 1.
  EXPECT_TRUE(up.assignments[1].tuple);
  EXPECT_TRUE(up.from);
  const Delete& del = *one("DELETE FROM a, b USING c WHERE x ORDER BY y LIMIT 1").as<Delete>();
  EXPECT_EQ(del.from.size(), 2u);
  EXPECT_TRUE(del.using_tables);
  EXPECT_EQ(del.order_by.size(), 1u);
  EXPECT_TRUE(del.limit);
  // In the multi-table form the names before FROM go to tables, whereas DELETE FROM a, b above
  // puts its names in from.
  EXPECT_EQ(one("DELETE t1, t2 FROM t1").as<Delete>()->tables.size(), 2u);
}

TEST(StatementTree, CreateTableColumnsAndConstraints) {
  // NOT NULL NULL contradicts itself on purpose, to show that the parser records what is written
  // and does not judge it.
  const CreateTable& ct = *one("CREATE TEMP TABLE t (Id INT PRIMARY KEY, a INT NOT NULL NULL REFERENCES Parent(ID) "
                               "ON DELETE CASCADE, g INT GENERATED ALWAYS AS (a + 1) STORED, v VECTOR(+3), "
                               "UNIQUE (a) NULLS NOT DISTINCT, INDEX i (a)) STRICT").as<CreateTable>();
  EXPECT_TRUE(ct.temporary);
  EXPECT_TRUE(ct.strict);
  // Columns and table constraints share one comma-separated list in the SQL but are split in the
  // tree: Id, a, g and v are columns, while UNIQUE and INDEX go to constraints.
  ASSERT_EQ(ct.columns.size(), 4u);
  EXPECT_EQ(ct.columns[0].name.value, "Id");
  const auto& a = ct.columns[1].options;
  // Both nullability options are kept in written order, followed by the reference, which makes
  // three. Whoever reads the options has to deal with the conflict.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].option.kind, ColumnOption::Kind::NotNull);
  EXPECT_EQ(a[1].option.kind, ColumnOption::Kind::Null);
  EXPECT_EQ(a[2].option.on_delete, ReferentialAction::Cascade);
  // An action that was not written stays empty and is not filled with a default, so the reader can
  // tell the two cases apart.
  EXPECT_EQ(a[2].option.on_update, std::nullopt);
  EXPECT_EQ(a[2].option.referred_columns[0].value, "ID");
  EXPECT_EQ(ct.columns[2].options[0].option.stored, std::optional<bool>(true));
  // A type name such as VECTOR becomes Custom, and its modifiers are kept as text. That is why the
  // plus sign of +3 survives.
  EXPECT_EQ(ct.columns[3].type.name, TypeName::Custom);
  EXPECT_EQ(ct.columns[3].type.modifiers, std::vector<std::string>{"+3"});
  ASSERT_EQ(ct.constraints.size(), 2u);
  EXPECT_TRUE(ct.constraints[0].nulls_not_distinct);
  EXPECT_EQ(ct.constraints[1].kind, TableConstraint::Kind::Index);
  // The identity form has its own value in generated, which separates it from GENERATED ALWAYS AS
  // (expression) such as column g above.
  EXPECT_EQ(one("CREATE TABLE t (a INT GENERATED ALWAYS AS IDENTITY)").as<CreateTable>()->columns[0].options[0].option.generated,
            ColumnOption::Generated::AlwaysIdentity);
}

TEST(StatementTree, CreateIndexKeysMethodsAndOptions) {
  // The four keys cover a plain column, a function call, a collated column and a parenthesised
  // column.
  const CreateIndex& ci = *one("CREATE UNIQUE INDEX i ON t USING hash (A, lower(b), a COLLATE NOCASE, (a)) "
                               "NULLS NOT DISTINCT WITH (fillfactor = 70) WHERE b > 0").as<CreateIndex>();
  // The method name is recognised whatever its case, and rendering gives the upper-case keyword.
  EXPECT_EQ(ci.method->kind, IndexMethod::Kind::Hash);
  EXPECT_EQ(to_sql(*ci.method), "HASH");
  ASSERT_EQ(ci.columns.size(), 4u);
  EXPECT_NE(ci.columns[1].column.expr.as<FunctionCall>(), nullptr);
  EXPECT_NE(ci.columns[2].column.expr.as<Collate>(), nullptr);
  // Parentheses around a plain column stay as a Nested node, so code that looks for a column name
  // must unwrap it first.
  EXPECT_NE(ci.columns[3].column.expr.as<Nested>(), nullptr);
  // The sense here is the reverse of the table constraint's field: NULLS NOT DISTINCT makes
  // nulls_distinct an engaged false, while the constraint sets nulls_not_distinct to true.
  EXPECT_EQ(ci.nulls_distinct, std::optional<bool>(false));
  EXPECT_EQ(ci.with.size(), 1u);
  EXPECT_FALSE(one("CREATE INDEX ON t (a)").as<CreateIndex>()->name);
  const CreateIndex& ann = *one("CREATE INDEX i ON t USING Ann (v)").as<CreateIndex>();
  // A method name outside the built-in kinds is not a syntax error. It becomes Custom and keeps
  // its spelling, where hash above was normalised.
  EXPECT_EQ(ann.method->kind, IndexMethod::Kind::Custom);
  EXPECT_EQ(ann.method->custom.value, "Ann");
}

TEST(StatementTree, TriggersViewsAndAlterTable) {
  // The semicolons inside BEGIN ... END separate body statements and must not end the CREATE
  // TRIGGER, so the whole text still counts as one statement.
  const CreateTrigger& tr = *one("CREATE TRIGGER tr AFTER UPDATE OF A, b ON t FOR EACH ROW WHEN (new.a > 0) "
                                 "BEGIN DELETE FROM u; INSERT INTO v VALUES (1); END").as<CreateTrigger>();
  EXPECT_EQ(tr.period, TriggerPeriod::After);
  EXPECT_EQ(tr.events[0].columns.size(), 2u);
  EXPECT_EQ(tr.for_each, CreateTrigger::ForEach::Row);
  EXPECT_TRUE(tr.condition);
  EXPECT_EQ(tr.body.size(), 2u);
  EXPECT_EQ(to_sql(tr.body[0]), "DELETE FROM u");
  // The EXECUTE FUNCTION form fills exec, while the BEGIN ... END form above fills body.
  EXPECT_TRUE(one("CREATE TRIGGER tr AFTER INSERT ON t EXECUTE FUNCTION f()").as<CreateTrigger>()->exec);
  EXPECT_EQ(one("CREATE TRIGGER tr AFTER TRUNCATE ON t EXECUTE FUNCTION f()").as<CreateTrigger>()->events[0].kind,
            TriggerEvent::Kind::Truncate);

  const CreateView& v = *one("CREATE VIEW v (A, B) AS SELECT 1, 2").as<CreateView>();
  EXPECT_EQ(v.columns.size(), 2u);
  EXPECT_EQ(to_sql(*v.query), "SELECT 1, 2");
  EXPECT_TRUE(one("CREATE MATERIALIZED VIEW m AS SELECT 1").as<CreateView>()->materialized);

  const AlterTable& at = *one("ALTER TABLE t ADD COLUMN a INT, DROP COLUMN b, DISABLE TRIGGER ALL").as<AlterTable>();
  ASSERT_EQ(at.operations.size(), 3u);
  // ALL is stored as if it were a trigger name, so a reader of this operation has to compare the
  // name itself.
  EXPECT_EQ(at.operations[2].names[0].value, "ALL");
  // The short form TYPE and the long form SET DATA TYPE share one tree, and rendering picks the
  // long one.
  EXPECT_EQ(to_sql(one("ALTER TABLE t ALTER COLUMN a TYPE INT").as<AlterTable>()->operations[0]),
            "ALTER COLUMN a SET DATA TYPE INT");
}

TEST(StatementTree, SessionAndUtilityStatements) {
  EXPECT_EQ(one("DROP TABLE a, b").as<Drop>()->names.size(), 2u);
  EXPECT_EQ(one("DROP TRIGGER IF EXISTS tr ON t").as<Drop>()->on_table->parts[0].value, "t");
  EXPECT_EQ(one("DROP SCHEMA s").as<Drop>()->object_type, ObjectType::Schema);
  EXPECT_EQ(one("TRUNCATE t CASCADE").as<Truncate>()->cascade, std::optional<bool>(true));
  // The two modes contradict each other, yet both are kept, as with the column options.
  EXPECT_EQ(one("BEGIN READ ONLY, READ WRITE").as<StartTransaction>()->modes.size(), 2u);
  EXPECT_TRUE(one("COMMIT AND CHAIN").as<Commit>()->chain);
  // END is read as a Commit, and the flag keeps the word that was used.
  EXPECT_TRUE(one("END").as<Commit>()->end);
  // The identifier keeps its quote character next to the text, so a quoted name can be told from a
  // bare one.
  EXPECT_EQ(one("ROLLBACK TO SAVEPOINT \"SP1\"").as<Rollback>()->savepoint, (Ident{"SP1", '"'}));
  EXPECT_TRUE(one("SET LOCAL TIME ZONE LOCAL").as<SetTimeZone>()->local);
  // TIMEZONE as one word is an ordinary variable with a value list, whereas the two words TIME
  // ZONE give a SetTimeZone node.
  EXPECT_EQ(one("SET TIMEZONE TO 'UTC', 'x'").as<SetVariable>()->values.size(), 2u);
  EXPECT_EQ(one("SET LOCAL x = on").as<SetVariable>()->scope, SetScope::Local);
  const Explain& e = *one("EXPLAIN (ANALYZE off, COSTS) SELECT 1").as<Explain>();
  ASSERT_TRUE(e.options);
  // ANALYZE off keeps its argument unevaluated, so finding the option in the list does not mean
  // that it is switched on. COSTS, the second option, has no argument at all.
  EXPECT_EQ(to_sql(*(*e.options)[0].arg), "off");
  EXPECT_FALSE((*e.options)[1].arg);
  EXPECT_TRUE(one("EXPLAIN ANALYZE EXPLAIN SELECT 1").as<Explain>()->statement->as<Explain>());
  EXPECT_TRUE(one("EXPLAIN FORMAT JSON SELECT 1").as<Explain>()->format);
}

// Each form here must parse without error and leave a mark in the tree, because a later stage can
// refuse only what it can see. A field that was silently dropped would let the statement run with
// another meaning.
TEST(StatementTree, RefusedFormsAreRepresented) {
  EXPECT_TRUE(select_of(one("SELECT TOP 5 * FROM t")).top);
  EXPECT_TRUE(select_of(one("SELECT a INTO x FROM t")).into);
  EXPECT_EQ(select_of(one("SELECT DISTINCT ON (a) a FROM t")).distinct, Select::Distinct::On);
  EXPECT_EQ(select_of(one("SELECT 1 FROM t WINDOW w AS ()")).windows.size(), 1u);
  EXPECT_TRUE(select_of(one("SELECT a FROM t QUALIFY a")).qualify);
  EXPECT_TRUE(select_of(one("SELECT a FROM t GROUP BY ALL")).group_by->all);
  EXPECT_EQ(select_of(one("SELECT a FROM t GROUP BY a WITH ROLLUP")).group_by->modifiers.size(), 1u);
  EXPECT_TRUE(select_of(one("SELECT * EXCLUDE (a) FROM t")).projection[0].options.exclude);
  // FETCH FIRST has its own field and is not turned into a LIMIT.
  EXPECT_TRUE(query_of(one("SELECT a FROM t FETCH FIRST 3 ROWS ONLY")).fetch);
  EXPECT_EQ(query_of(one("SELECT a FROM t FOR UPDATE")).locks.size(), 1u);
  EXPECT_TRUE(query_of(one("SELECT a FROM t ORDER BY ALL")).order_by->all);
  EXPECT_EQ(std::get<SetOperation>(query_of(one("SELECT 1 UNION BY NAME SELECT 2")).body->body).quantifier,
            SetQuantifier::ByName);
  EXPECT_TRUE(std::holds_alternative<Values>(query_of(one("VALUES (1), (2)")).body->body));
  const Join& semi = select_of(one("SELECT * FROM a LEFT SEMI JOIN b ON true")).from[0].joins[0];
  EXPECT_EQ(semi.kind, JoinKind::LeftSemi);
  EXPECT_EQ(select_of(one("SELECT * FROM a JOIN b USING (id)")).from[0].joins[0].constraint.kind, JoinConstraint::Kind::Using);
  EXPECT_EQ(select_of(one("SELECT * FROM a NATURAL JOIN b")).from[0].joins[0].constraint.kind, JoinConstraint::Kind::Natural);
  // Parentheses around a join give a NestedJoin as the table factor, so the join is not listed
  // among the joins of the FROM entry.
  EXPECT_TRUE(std::holds_alternative<NestedJoin>(select_of(one("SELECT * FROM (a JOIN b ON true)")).from[0].relation.factor));
  EXPECT_TRUE(std::holds_alternative<UnnestTable>(select_of(one("SELECT * FROM UNNEST(x)")).from[0].relation.factor));
  EXPECT_TRUE(std::get<NamedTable>(select_of(one("SELECT * FROM t TABLESAMPLE system(1)")).from[0].relation.factor).sample);
  EXPECT_TRUE(std::get<NamedTable>(select_of(one("SELECT * FROM t WITH ORDINALITY")).from[0].relation.factor).with_ordinality);

  // Wraps a bare expression in a SELECT and returns its first projection item. The result is a
  // reference into the parsed tree, not a copy.
  const auto expr = [&](std::string_view text) -> const Expr& {
    return select_of(one("SELECT " + std::string(text))).projection[0].expr;
  };
  EXPECT_EQ(expr("a IS TRUE").as<IsTest>()->kind, IsKind::True);
  EXPECT_TRUE(expr("a IS NOT NFKC NORMALIZED").as<IsNormalized>()->negated);
  EXPECT_EQ(expr("a SIMILAR TO 'x'").as<Like>()->kind, LikeKind::SimilarTo);
  EXPECT_TRUE(expr("a NOT RLIKE 'x'").as<RLike>()->negated);
  EXPECT_NE(expr("a IN UNNEST(b)").as<InUnnest>(), nullptr);
  EXPECT_NE(expr("OVERLAY(a PLACING b FROM 1)").as<Overlay>(), nullptr);
  EXPECT_NE(expr("(a, b)").as<Tuple>(), nullptr);
  EXPECT_NE(expr("a[1]").as<SubscriptExpr>(), nullptr);
  EXPECT_NE(expr("(a).b").as<FieldAccess>(), nullptr);
  EXPECT_NE(expr("a MEMBER OF(b)").as<MemberOf>(), nullptr);
  EXPECT_EQ(expr("a ~* 'x'").as<BinaryExpr>()->op.kind, BinOp::RegexIMatch);
  // The OPERATOR(...) spelling keeps the schema and the symbol as separate parts.
  EXPECT_EQ(expr("a OPERATOR(pg_catalog.+) b").as<BinaryExpr>()->op.parts, (std::vector<std::string>{"pg_catalog", "+"}));
  EXPECT_EQ(expr("E'x'").as<LiteralExpr>()->value.kind, LiteralKind::Escaped);
  // The minus is a unary operator over an unsigned literal. 9223372036854775808 is one more than
  // the largest 64-bit signed integer, so the digits have to stay text until the sign is taken
  // into account.
  EXPECT_EQ(expr("-9223372036854775808").as<UnaryExpr>()->operand->as<LiteralExpr>()->value.text,
            "9223372036854775808");
  EXPECT_EQ(expr("EXTRACT(MILLENIUM FROM d)").as<Extract>()->field.kind, DateTimeFieldKind::Millenium);
  EXPECT_EQ(expr("INTERVAL '1:30' HOUR TO MINUTE").as<IntervalExpr>()->last_field->kind, DateTimeFieldKind::Minute);
  EXPECT_EQ(expr("TRIM(LEADING 'x' FROM s)").as<Trim>()->where, TrimWhere::Leading);
  EXPECT_TRUE(expr("SUBSTRING(s, 1, 2)").as<Substring>()->comma_form);
  // One call with every optional piece at once: DISTINCT and ORDER BY inside the parentheses, then
  // FILTER, then a named window.
  const Function& f = expr("string_agg(DISTINCT x, ',' ORDER BY y) FILTER (WHERE z) OVER w").as<FunctionCall>()->function;
  EXPECT_EQ(f.args.duplicates, FunctionArguments::Duplicates::Distinct);
  EXPECT_EQ(f.args.clauses[0].kind, FunctionArgClause::Kind::OrderBy);
  EXPECT_TRUE(f.filter);
  // OVER with a bare name fills over_name; a window written in parentheses fills over, as the
  // frame check at the end of this test shows.
  EXPECT_EQ(f.over_name->value, "w");
  const Function& named = expr("f(a => 1, t.*, *)").as<FunctionCall>()->function;
  EXPECT_EQ(named.args.args[0].name->value, "a");
  EXPECT_TRUE(std::holds_alternative<QualifiedWildcardArg>(named.args.args[1].value));
  EXPECT_TRUE(std::holds_alternative<WildcardArg>(named.args.args[2].value));
  // A query may be the sole argument without a second pair of parentheses, and the argument kind
  // marks it.
  EXPECT_EQ(expr("f(SELECT 1)").as<FunctionCall>()->function.args.kind, FunctionArguments::Kind::Subquery);
  // CURRENT_TIMESTAMP is a function call even without parentheses; the kind None records that no
  // argument list was written.
  EXPECT_EQ(expr("CURRENT_TIMESTAMP").as<FunctionCall>()->function.args.kind, FunctionArguments::Kind::None);
  EXPECT_EQ(expr("lag(x) IGNORE NULLS OVER ()").as<FunctionCall>()->function.null_treatment, NullTreatment::IgnoreNulls);
  EXPECT_EQ(expr("sum(x) OVER (ORDER BY t GROUPS 1 PRECEDING)").as<FunctionCall>()->function.over->frame->units,
            WindowFrame::Units::Groups);
}

TEST(StatementTree, DebugRenderingNamesTheConstruct) {
  ParseResult<Expr> e = parse_expr_text(orvanta_dialect(), "x IS TRUE");
  ASSERT_TRUE(e);
  // The debug form puts the node's name in front of the rendered SQL.
  EXPECT_EQ(debug_string(*e), "IsTest(x IS TRUE)");
  // The C++ literal holds a backslash followed by n, not a newline. Escapes stay undecoded in the
  // tree, and so they print as they were typed.
  EXPECT_EQ(debug_string(Literal{LiteralKind::Escaped, "a\\n", "", false}), "EscapedStringLiteral(E'a\\n')");
  ParseResult<Expr> cast = parse_expr_text(orvanta_dialect(), "x::uuid[]");
  ASSERT_TRUE(cast);
  // The outer name describes the array and the text inside is the whole type, with uuid rendered
  // in upper case.
  EXPECT_EQ(debug_string(cast->as<Cast>()->type), "Array(UUID[])");
  EXPECT_EQ(debug_string(BinaryOperator{BinOp::Custom, "<#>", {}, true}), "Custom(\"< #>\")");
}

}  // namespace
}  // namespace orvanta::sql::parser
