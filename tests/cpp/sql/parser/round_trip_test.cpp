// Parsing, rendering and parsing again gives an equal tree, under both
// dialects, for every statement of the corpus.
#include <gtest/gtest.h>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/render_sql.h"
#include "sql_corpus.h"

namespace orvanta::sql::parser {
namespace {

std::string render_all(const std::vector<Statement>& statements) {
  std::string out;
  for (const Statement& s : statements) out += to_sql(s) + ";\n";
  return out;
}

void expect_round_trip(std::string_view sql, const Dialect& dialect) {
  SCOPED_TRACE(std::string(sql));
  ParseResult<std::vector<Statement>> first = parse_sql_text(sql, dialect);
  ASSERT_TRUE(first) << first.error().message;
  const std::string rendered = render_all(*first);
  ParseResult<std::vector<Statement>> second = parse_sql_text(rendered, dialect);
  ASSERT_TRUE(second) << "rendered: " << rendered << "\nerror: " << second.error().message;
  EXPECT_EQ(*first, *second) << "rendered: " << rendered;
  EXPECT_EQ(rendered, render_all(*second));
}

TEST(SqlRoundTrip, CorpusRoundTripsUnderEngineDialect) {
  for (std::string_view sql : testing::sql_corpus()) expect_round_trip(sql, orvanta_dialect());
}

TEST(SqlRoundTrip, CorpusRoundTripsUnderGenericDialectWhereItParses) {
  size_t parsed = 0;
  for (std::string_view sql : testing::sql_corpus()) {
    if (!parse_sql_text(sql, generic_dialect())) continue;
    ++parsed;
    expect_round_trip(sql, generic_dialect());
  }
  // The generic dialect lacks only PostgreSQL's own operators and the engine's.
  EXPECT_GT(parsed, testing::sql_corpus().size() * 3 / 4);
}

TEST(SqlRoundTrip, ForeignCorpusRoundTripsUnderGenericDialectOnly) {
  for (std::string_view sql : testing::foreign_corpus()) {
    expect_round_trip(sql, generic_dialect());
    // The engine dialect keeps refusing foreign syntax; the fallback reads it.
    // Hints are comments there, so a hinted statement may parse without them.
    if (sql.find("/*+") == std::string_view::npos) {
      EXPECT_FALSE(parse_sql_text(sql, orvanta_dialect())) << sql;
    }
  }
}

TEST(SqlRoundTrip, GenericOnlySpellingsRoundTrip) {
  for (std::string_view sql : {"SELECT `a` FROM `t`", "SELECT #x, @y FROM t", "SELECT * ILIKE '%a%' EXCEPT (b) FROM t",
                               "SELECT a || b * c FROM t"})
    expect_round_trip(sql, generic_dialect());
}

// A field taken from a number keeps a space before the dot, so that the text
// does not read back as a longer number.
TEST(SqlRoundTrip, FieldAccessOnANumberRendersApart) {
  const struct {
    const char* sql;
    const char* rendered;
  } cases[] = {
      {"SELECT 1 .x", "SELECT 1 .x"},
      {"SELECT 1.5 .x .y", "SELECT 1.5 .x.y"},
      {"SELECT 1e3 .x", "SELECT 1e3 .x"},
      {"SELECT (1).x", "SELECT (1).x"},
  };
  for (const auto& c : cases) {
    for (const Dialect* d : {static_cast<const Dialect*>(&orvanta_dialect()), static_cast<const Dialect*>(&generic_dialect())}) {
      ParseResult<std::vector<Statement>> r = parse_sql_text(c.sql, *d);
      ASSERT_TRUE(r) << c.sql << ": " << r.error().message;
      EXPECT_EQ(to_sql((*r)[0]), c.rendered);
      expect_round_trip(c.sql, *d);
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::parser
