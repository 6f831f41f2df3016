// The parse entries are total over the parser's fuzz inputs: every text gives
// statements or an error, never a crash or an internal error, strict or
// lenient; every statement given back renders and copies.
#include <gtest/gtest.h>

#include "sql/frontend/parse_sql.h"
#include "sql/frontend/tree_debug.h"
#include "sql/parser/fuzz_inputs.h"

namespace orvanta::sql::frontend {
namespace {

void expect_no_internal_error(const SqlError& e, std::string_view sql) {
  EXPECT_FALSE(e.message().starts_with("internal error")) << e.message() << " for " << sql;
}

bool parse_or_fail(std::string_view sql) {
  for (bool allow_unresolved : {false, true}) {
    auto script = parse_sql(sql, allow_unresolved);
    if (!script) {
      expect_no_internal_error(script.error(), sql);
    } else {
      EXPECT_FALSE(script->empty()) << sql;
      for (const Statement& s : *script) {
        const Statement copy = s;
        EXPECT_EQ(debug_string(copy), debug_string(s)) << sql;
      }
    }
    auto one = parse_statement(sql, allow_unresolved);
    if (!one) expect_no_internal_error(one.error(), sql);
  }
  return !::testing::Test::HasFatalFailure();
}

TEST(ParseEntryFuzz, EveryPrefixOfTheCorpusParsesOrFails) { parser::testing::for_each_corpus_prefix(parse_or_fail); }
TEST(ParseEntryFuzz, EveryByteProbeParsesOrFails) { parser::testing::for_each_byte_probe(parse_or_fail); }
TEST(ParseEntryFuzz, RandomMutationsParseOrFail) { parser::testing::for_each_corpus_mutation(parse_or_fail); }
TEST(ParseEntryFuzz, RandomTokenSoupParsesOrFails) { parser::testing::for_each_token_soup(parse_or_fail); }

}  // namespace
}  // namespace orvanta::sql::frontend
