// FROM sources and GROUP BY forms the lowering refuses by name reach it as
// trees that carry the refused construct: PIVOT, UNPIVOT, MATCH_RECOGNIZE,
// OPENJSON and a path after a table name through the generic fallback,
// XMLTABLE under the engine dialect as PostgreSQL reads it, GROUPING SETS
// after the GROUP BY list, and COLLATE after a charset introducer.
#include <gtest/gtest.h>

#include <deque>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::parser {
namespace {

// The first SELECT of the text as the front end gets it (engine dialect,
// then fallback); kept alive so that tests can hold references into it.
const Select& first_select(std::string_view sql) {
  static std::deque<Select> kept;
  ParseResult<std::vector<Statement>> r = parse_with_dialect_fallback(sql);
  EXPECT_TRUE(r && r->size() == 1) << sql << ": " << (r ? "" : r.error().message);
  const QueryStatement* q = r && r->size() == 1 ? (*r)[0].as<QueryStatement>() : nullptr;
  const Box<Select>* sel = q && q->query->body ? std::get_if<Box<Select>>(&q->query->body->body) : nullptr;
  kept.push_back(sel ? **sel : Select{});
  return kept.back();
}

const TableFactor& from_of(std::string_view sql, size_t i = 0) {
  static const TableFactor empty;
  const Select& s = first_select(sql);
  return i < s.from.size() ? s.from[i].relation : empty;
}

template <class T>
const T* factor_as(const TableFactor& f) {
  return std::get_if<T>(&f.factor);
}

std::string table_name(const TableFactor& f) {
  const NamedTable* t = factor_as<NamedTable>(f);
  return t ? to_sql(t->name) : "";
}

TEST(FromSourcesTree, PivotAndUnpivotWrapTheItemBeforeThem) {
  const char* sql = "SELECT * FROM t AS x PIVOT (sum(a) AS s FOR k.m IN ('a' AS p, 'b') DEFAULT ON NULL (0)) AS pv";
  EXPECT_FALSE(parse_sql_text(sql, orvanta_dialect()));
  const Pivot* p = factor_as<Pivot>(from_of(sql));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(table_name(*p->table), "t");
  EXPECT_EQ(factor_as<NamedTable>(*p->table)->alias->name.value, "x");
  ASSERT_EQ(p->aggregates.size(), 1u);
  EXPECT_EQ(p->aggregates[0].alias->value, "s");
  EXPECT_EQ(to_sql(ObjectName{p->value_column}), "k.m");
  EXPECT_EQ(p->source, Pivot::Source::List);
  ASSERT_EQ(p->values.size(), 2u);
  EXPECT_FALSE(p->values[1].alias);
  EXPECT_TRUE(p->default_on_null);
  EXPECT_EQ(p->alias->name.value, "pv");

  const Unpivot* u = factor_as<Unpivot>(from_of("SELECT * FROM t PIVOT (max(v) FOR k IN (ANY)) "
                                                "UNPIVOT EXCLUDE NULLS (v FOR n IN (a, b AS bb))"));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->include_nulls, std::optional<bool>(false));
  EXPECT_EQ(u->name.value, "n");
  EXPECT_EQ(u->columns.size(), 2u);
  const Pivot* inner = factor_as<Pivot>(*u->table);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->source, Pivot::Source::Any);
  // A pivoted FROM item of a join is wrapped the same way.
  const Select& joined = first_select("SELECT * FROM a JOIN b PIVOT (max(v) FOR k IN (SELECT 1)) ON true");
  ASSERT_EQ(joined.from[0].joins.size(), 1u);
  const Pivot* jp = factor_as<Pivot>(joined.from[0].joins[0].relation);
  ASSERT_NE(jp, nullptr);
  EXPECT_EQ(jp->source, Pivot::Source::Subquery);
}

TEST(FromSourcesTree, MatchRecognizeKeepsEveryClause) {
  const char* sql =
      "SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY a ORDER BY b MEASURES last(x) AS lx "
      "ALL ROWS PER MATCH OMIT EMPTY MATCHES AFTER MATCH SKIP TO FIRST B "
      "PATTERN (^ A B+? (C | D){2,} $) SUBSET S = (A, B) DEFINE B AS x > 1) AS m";
  EXPECT_FALSE(parse_sql_text(sql, orvanta_dialect()));
  const MatchRecognize* m = factor_as<MatchRecognize>(from_of(sql));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(table_name(*m->table), "t");
  EXPECT_EQ(m->partition_by.size(), 1u);
  EXPECT_EQ(m->order_by.size(), 1u);
  EXPECT_EQ(m->measures.at(0).alias.value, "lx");
  EXPECT_EQ(m->rows_per_match, MatchRecognize::RowsPerMatch::AllRowsOmitEmpty);
  EXPECT_EQ(m->skip, MatchRecognize::Skip::ToFirst);
  EXPECT_EQ(m->skip_symbol.value, "B");
  EXPECT_EQ(m->subsets.at(0).symbols.size(), 2u);
  EXPECT_EQ(m->definitions.at(0).symbol.value, "B");
  EXPECT_EQ(m->alias->name.value, "m");

  using K = RowPattern::Kind;
  const RowPattern& p = m->pattern;
  ASSERT_EQ(p.kind, K::Concat);
  ASSERT_EQ(p.items.size(), 5u);
  EXPECT_EQ(p.items[0].symbols.at(0).kind, PatternSymbol::Kind::Start);
  EXPECT_EQ(p.items[4].symbols.at(0).kind, PatternSymbol::Kind::End);
  const RowPattern& b = p.items[2];
  ASSERT_EQ(b.kind, K::Repetition);
  EXPECT_EQ(b.quantifier.kind, PatternQuantifier::Kind::OneOrMore);
  EXPECT_TRUE(b.quantifier.reluctant);
  const RowPattern& cd = p.items[3];
  ASSERT_EQ(cd.kind, K::Repetition);
  EXPECT_EQ(cd.quantifier.kind, PatternQuantifier::Kind::AtLeast);
  EXPECT_EQ(cd.quantifier.low, 2u);
  ASSERT_EQ(cd.items.at(0).kind, K::Group);
  EXPECT_EQ(cd.items[0].items.at(0).kind, K::Alternation);

  // One quantifier per element: a second one is an error, not a chain.
  EXPECT_FALSE(parse_sql_text("SELECT * FROM t MATCH_RECOGNIZE (PATTERN (A+ *) DEFINE A AS true)", generic_dialect()));
  EXPECT_FALSE(parse_sql_text("SELECT * FROM t MATCH_RECOGNIZE (PATTERN () DEFINE A AS true)", generic_dialect()));
  EXPECT_FALSE(parse_sql_text("SELECT * FROM t MATCH_RECOGNIZE (PATTERN (A)) ", generic_dialect()));
}

TEST(FromSourcesTree, XmlTableIsReadByTheEngineDialectAsPostgreSqlDoes) {
  const char* sql =
      "SELECT * FROM XMLTABLE(XMLNAMESPACES('urn:a' AS a), '/a:r' PASSING BY VALUE doc "
      "COLUMNS n FOR ORDINALITY, v TEXT NOT NULL PATH 'v' DEFAULT 'x') AS x";
  ParseResult<std::vector<Statement>> r = parse_sql_text(sql, orvanta_dialect());
  ASSERT_TRUE(r) << r.error().message;
  const XmlTable* x = factor_as<XmlTable>(from_of(sql));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->namespaces.at(0).name->value, "a");
  EXPECT_EQ(x->passing_before, XmlPassingMechanism::ByValue);
  EXPECT_EQ(x->passing.size(), 1u);
  ASSERT_EQ(x->columns.size(), 2u);
  EXPECT_TRUE(x->columns[0].for_ordinality);
  // Options in any order; NOT NULL belongs to the column, not the expression.
  EXPECT_EQ(x->columns[1].nullable, std::optional<bool>(false));
  EXPECT_EQ(to_sql(*x->columns[1].path), "'v'");
  EXPECT_EQ(to_sql(*x->columns[1].default_value), "'x'");
  // Without PASSING or XMLNAMESPACES it stays a table function of that name.
  const NamedTable* f = factor_as<NamedTable>(from_of("SELECT * FROM xmltable(a, (SELECT passing FROM t))"));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->args);
}

TEST(FromSourcesTree, OpenJsonAndTablePathsUnderTheFallback) {
  const char* sql = "SELECT * FROM OPENJSON(doc, '$.a') WITH (id INT '$.id', raw TEXT AS JSON) AS j";
  EXPECT_FALSE(parse_sql_text(sql, orvanta_dialect()));
  const OpenJsonTable* o = factor_as<OpenJsonTable>(from_of(sql));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->path->text, "$.a");
  ASSERT_EQ(o->columns.size(), 2u);
  EXPECT_EQ(o->columns[0].path->text, "$.id");
  EXPECT_TRUE(o->columns[1].as_json);
  EXPECT_EQ(o->alias->name.value, "j");

  const NamedTable* t = factor_as<NamedTable>(from_of("SELECT * FROM c.orders[0].items AS o"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(to_sql(t->name), "c.orders");
  ASSERT_EQ(t->json_path.size(), 2u);
  EXPECT_TRUE(t->json_path[0].bracket);
  EXPECT_EQ(to_sql(t->json_path[0].index), "0");
  EXPECT_EQ(t->json_path[1].key.value, "items");
  EXPECT_EQ(t->alias->name.value, "o");

  // The engine dialect reads valid PostgreSQL as before: openjson(x) is a
  // table function, pivot an alias with a column list.
  EXPECT_TRUE(factor_as<NamedTable>(from_of("SELECT * FROM openjson(x)"))->args);
  const NamedTable* aliased = factor_as<NamedTable>(from_of("SELECT * FROM t pivot (x)"));
  ASSERT_NE(aliased, nullptr);
  EXPECT_EQ(aliased->alias->name.value, "pivot");
}

TEST(FromSourcesTree, GroupByModifiersAndIntroducerCollation) {
  const Select& s = first_select("SELECT a FROM t GROUP BY a, b WITH ROLLUP GROUPING SETS ((a, b), (a), ())");
  ASSERT_TRUE(s.group_by);
  EXPECT_EQ(s.group_by->exprs.size(), 2u);
  EXPECT_EQ(s.group_by->modifiers,
            (std::vector<GroupBy::Modifier>{GroupBy::Modifier::Rollup, GroupBy::Modifier::GroupingSets}));
  const Grouping* g = s.group_by->grouping_sets->as<Grouping>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->kind, GroupingKind::GroupingSets);
  EXPECT_EQ(g->sets.size(), 3u);
  // With a comma it is a grouping element, not a modifier.
  const Select& element = first_select("SELECT a FROM t GROUP BY a, GROUPING SETS ((a))");
  EXPECT_TRUE(element.group_by->modifiers.empty());
  EXPECT_NE(element.group_by->exprs[1].as<Grouping>(), nullptr);

  const Select& c = first_select("SELECT _utf8mb4'abc' COLLATE utf8mb4_bin = b FROM t");
  const BinaryExpr* eq = c.projection.at(0).expr.as<BinaryExpr>();
  ASSERT_NE(eq, nullptr);
  const Collate* collate = eq->left->as<Collate>();
  ASSERT_NE(collate, nullptr);
  EXPECT_EQ(to_sql(collate->collation), "utf8mb4_bin");
  EXPECT_EQ(debug_string(*collate->operand), "IntroducedString(_utf8mb4'abc')");
}

}  // namespace
}  // namespace orvanta::sql::parser
