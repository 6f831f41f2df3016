// Random and adversarial inputs: the tokenizer, parser, renderer, splitter,
// pre-scan and extra-statement recogniser never crash or hang, and whatever
// parses renders to text that parses to an equal tree. Bounded runs with a
// fixed seed, so the suite stays fast and reproducible.
#include <gtest/gtest.h>

#include <random>

#include "sql/parser/dialect.h"
#include "sql/parser/extra_statements.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/prescan.h"
#include "sql/parser/render_sql.h"
#include "sql/parser/statement_splitter.h"
#include "sql_corpus.h"

namespace orvanta::sql::parser {
namespace {

// Runs every entry point on `sql`; checks the round trip where it parses.
void exercise(std::string_view sql) {
  for (const Dialect* d : {static_cast<const Dialect*>(&orvanta_dialect()), static_cast<const Dialect*>(&generic_dialect())}) {
    ParseResult<std::vector<Statement>> r = parse_sql_text(sql, *d);
    if (r) {
      std::string rendered;
      for (const Statement& s : *r) rendered += to_sql(s) + ";";
      ParseResult<std::vector<Statement>> again = parse_sql_text(rendered, *d);
      ASSERT_TRUE(again) << "input: " << sql << "\nrendered: " << rendered << "\n" << again.error().message;
      ASSERT_EQ(*r, *again) << "input: " << sql << "\nrendered: " << rendered;
    }
    ParseResult<Expr> e = parse_expr_text(*d, sql);
    if (e) (void)debug_string(*e);
  }
  (void)split_statements(sql);
  (void)prescan_sql(sql);
  (void)parse_extra_statements(sql);
}

TEST(ParserFuzz, EveryPrefixOfTheCorpusIsHandled) {
  for (std::string_view sql : testing::sql_corpus())
    for (size_t n = 0; n <= sql.size(); ++n) exercise(sql.substr(0, n));
  for (std::string_view sql : testing::foreign_corpus())
    for (size_t n = 0; n <= sql.size(); ++n) exercise(sql.substr(0, n));
}

TEST(ParserFuzz, EveryByteValueInEveryPositionClassIsHandled) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    for (const std::string& sql : {byte, "SELECT " + byte, "SELECT a" + byte + "b FROM t", "SELECT '" + byte + "'",
                                   "SELECT \"" + byte + "\"", byte + byte + byte})
      exercise(sql);
  }
}

TEST(ParserFuzz, RandomMutationsOfTheCorpusAreHandled) {
  std::mt19937 rng(20240611);
  std::vector<std::string_view> corpus = testing::sql_corpus();
  corpus.insert(corpus.end(), testing::foreign_corpus().begin(), testing::foreign_corpus().end());
  static constexpr std::string_view kFragments[] = {
      "(", ")", "'", "\"", "$$", "/*", "--", ";", ",", ".", "*", "::", "[", "]", "SELECT", "FROM", "WHERE",
      "CASE", "END", "BEGIN", "NOT", "IN", "<#>", "< #>", "@@ _tz", "COLLATE", "\xff", "\xc3", "é", "$1", "?", "E'",
      "|>", "/*+ h */", "{", "}", ":", "->", "(+)", "PRIOR", "`", "WITH FILL", "SETTINGS", "FORMAT",
      " PIVOT (", " UNPIVOT (", " MATCH_RECOGNIZE (", "PATTERN (", "{-", "-}", "$", " PASSING ", "[0]",
      " GROUPING SETS (", "XMLTABLE(", "OPENJSON(",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string sql(corpus[rng() % corpus.size()]);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      const size_t pos = sql.empty() ? 0 : rng() % (sql.size() + 1);
      switch (rng() % 4) {
        case 0: sql.insert(pos, kFragments[rng() % std::size(kFragments)]); break;
        case 1: if (pos < sql.size()) sql.erase(pos, 1 + rng() % 8); break;
        case 2: if (pos < sql.size()) sql[pos] = static_cast<char>(rng() % 256); break;
        default: {
          const std::string_view other = corpus[rng() % corpus.size()];
          sql.insert(pos, other.substr(0, rng() % (other.size() + 1)));
        }
      }
    }
    exercise(sql);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ParserFuzz, RandomTokenSoupIsHandled) {
  std::mt19937 rng(7);
  static constexpr std::string_view kWords[] = {
      "SELECT", "a", "b", "1", "'x'", "(", ")", ",", "+", "-", "*", "=", "<", "#>", "AND", "OR", "NOT", "IS",
      "NULL", "IN", "BETWEEN", "LIKE", "FROM", "t", "JOIN", "ON", "WHERE", "GROUP", "BY", "ORDER", "LIMIT",
      "UNION", "WITH", "AS", "CASE", "WHEN", "THEN", "ELSE", "END", "::", "int", "[", "]", ".", "INSERT",
      "INTO", "VALUES", "CREATE", "TABLE", "TRIGGER", "BEGIN", ";", "ANY", "ALL", "EXISTS", "INTERVAL", "DAY",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string sql;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) sql += std::string(kWords[rng() % std::size(kWords)]) + " ";
    exercise(sql);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orvanta::sql::parser
