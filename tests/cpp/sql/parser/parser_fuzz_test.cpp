// Random and adversarial inputs: the tokenizer, parser, renderer, splitter,
// pre-scan and extra-statement recogniser never crash or hang, and whatever
// parses renders to text that parses to an equal tree. Bounded runs with a
// fixed seed, so the suite stays fast and reproducible.
#include <gtest/gtest.h>

#include "sql/parser/dialect.h"
#include "sql/parser/extra_statements.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/prescan.h"
#include "sql/parser/render_sql.h"
#include "sql/parser/statement_splitter.h"
#include "fuzz_inputs.h"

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

// Runs `exercise` on each input until a fatal failure.
bool exercise_until_failure(std::string_view sql) {
  exercise(sql);
  return !::testing::Test::HasFatalFailure();
}

TEST(ParserFuzz, EveryPrefixOfTheCorpusIsHandled) { testing::for_each_corpus_prefix(exercise_until_failure); }

TEST(ParserFuzz, EveryByteValueInEveryPositionClassIsHandled) { testing::for_each_byte_probe(exercise_until_failure); }

TEST(ParserFuzz, RandomMutationsOfTheCorpusAreHandled) { testing::for_each_corpus_mutation(exercise_until_failure); }

TEST(ParserFuzz, RandomTokenSoupIsHandled) { testing::for_each_token_soup(exercise_until_failure); }

}  // namespace
}  // namespace orvanta::sql::parser
