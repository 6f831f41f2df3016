// Splitting a request into statements at ";".
#include <gtest/gtest.h>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/statement_splitter.h"

namespace orvanta::sql::parser {
namespace {

std::vector<std::string> pieces(std::string_view sql) {
  std::vector<std::string> out;
  for (std::string_view p : split_statements(sql)) out.emplace_back(p);
  return out;
}

using Pieces = std::vector<std::string>;

TEST(StatementSplitter, SplitsOnlyAtSemicolonsOutsideQuotesAndComments) {
  const std::pair<const char*, Pieces> cases[] = {
      {"SELECT 1; SELECT 2;", {"SELECT 1", " SELECT 2"}},
      {"SELECT ';'; SELECT 2", {"SELECT ';'", " SELECT 2"}},
      {"SELECT $$a;b$$", {"SELECT $$a;b$$"}},
      {"SELECT $t$a;$$;b$t$; x", {"SELECT $t$a;$$;b$t$", " x"}},
      {"SELECT \"a;b\" FROM t", {"SELECT \"a;b\" FROM t"}},
      {"SELECT 1 -- a;b\n; SELECT 2", {"SELECT 1 -- a;b\n", " SELECT 2"}},
      {"SELECT /* ; */ 1", {"SELECT /* ; */ 1"}},
      {"SELECT E'\\';' ; SELECT 2", {"SELECT E'\\';' ", " SELECT 2"}},
      {"SELECT $1; SELECT $2", {"SELECT $1", " SELECT $2"}},
      {"", {}},
      {" ;; \t;\n", {}},
      {"-- only a comment", {"-- only a comment"}},
      {"SELECT 'unterminated; SELECT 2", {"SELECT 'unterminated; SELECT 2"}},
      {"SELECT 1; SELECT /* unterminated; x", {"SELECT 1", " SELECT /* unterminated; x"}},
      {"SELECT 1;\xC2\xA0;SELECT 2", {"SELECT 1", "SELECT 2"}},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(pieces(sql), expected) << sql;
}

// A trigger body cut at its inner ";" would leave "END" as a statement of its
// own, which reads as COMMIT.
TEST(StatementSplitter, KeepsATriggerBodyWhole) {
  const std::string trigger =
      "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (1); "
      "UPDATE c SET n = CASE WHEN n > 0 THEN n - 1 ELSE 0 END; END";
  EXPECT_EQ(pieces(trigger + "; SELECT 1"), (Pieces{trigger, " SELECT 1"}));
  const std::string temp = "create or replace temp trigger x before delete on t begin delete from u; end";
  EXPECT_EQ(pieces(temp + ";" + temp), (Pieces{temp, temp}));
  // Not a trigger: BEGIN ... END are transaction statements.
  EXPECT_EQ(pieces("BEGIN; INSERT INTO t VALUES (1); END"), (Pieces{"BEGIN", " INSERT INTO t VALUES (1)", " END"}));
  // The whole trigger parses as one statement with a two-statement body.
  ParseResult<std::vector<Statement>> parsed = parse_sql_text(pieces(trigger)[0], orvanta_dialect());
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 1u);
  const CreateTrigger* tr = (*parsed)[0].as<CreateTrigger>();
  ASSERT_NE(tr, nullptr);
  EXPECT_TRUE(tr->begin_end);
  EXPECT_EQ(tr->body.size(), 2u);
}

// A reader collecting lines needs to know whether the next line belongs to an
// unfinished statement, and whether the text ends with a complete one.
TEST(StatementSplitter, StatementEndTellsOpenPendingAndComplete) {
  struct Case {
    const char* sql;
    bool open, pending, complete;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"  \n", false, false, false},
      {"-- note;\n", false, false, false},
      {"/* a; */\n", false, false, false},
      {"SELECT 1", false, true, false},
      {"SELECT 1;\n", false, false, true},
      {"SELECT 1; -- done\n", false, false, true},
      {"SELECT 1; SELECT", false, true, false},
      {"SELECT 'a\\';\n", false, false, true},  // no backslash escape in '' strings
      {"SELECT 'a;\n", true, true, false},
      {"SELECT 'it''s;\n.quit\n", true, true, false},
      {"SELECT E'a\\';\n", true, true, false},
      {"SELECT X'00\n", true, true, false},
      {"SELECT \"col;\n", true, true, false},
      {"SELECT /* x;\n", true, true, false},
      {"SELECT $t$ a;\n", true, true, false},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n  INSERT INTO log VALUES (1);\n", false, true, false},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n  INSERT INTO log VALUES (1);\nEND;\n", false, false, true},
      // A malformed token is no open quote: the text ends where the ";" says.
      {"SELECT 1x;\n", false, false, true},
      {"SELECT 1x\n", false, true, false},
  };
  for (const Case& c : cases) {
    const StatementEnd end = statement_end(c.sql);
    EXPECT_EQ(end.open, c.open) << c.sql;
    EXPECT_EQ(end.pending, c.pending) << c.sql;
    EXPECT_EQ(end.complete, c.complete) << c.sql;
  }
  EXPECT_EQ(statement_end("SELECT 1;\nSELECT 'x\n").open_at, 17u);
}

}  // namespace
}  // namespace orvanta::sql::parser
