// Splitting a request into statements at ";".
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/statement_splitter.h"

namespace orvanta::sql::parser {
namespace {

// Copies each piece into a string of its own, so the result may outlive `sql`. The trigger test
// needs this, as it passes temporaries such as trigger + "; SELECT 1".
std::vector<std::string> pieces(std::string_view sql) {
  std::vector<std::string> out;
  for (std::string_view p : split_statements(sql)) out.emplace_back(p);
  return out;
}

using Pieces = std::vector<std::string>;

// The ";" itself is dropped but blanks around a statement are kept, hence " SELECT 2" with its
// leading space. Pieces holding only blanks vanish, including one made of a no-break space (C2
// A0), whereas a piece with only a comment is kept. $t$ closes only at the next $t$, so the $$ and
// ";" inside it are plain text, and $1 opens no quote. An unterminated quote or comment takes the
// rest of the text into the last piece.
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
  // The END of the CASE is the trap here: if it were taken for the end of the body, the ";" after
  // "ELSE 0 END" would split the text and leave " END" as a separate piece.
  const std::string trigger =
      "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (1); "
      "UPDATE c SET n = CASE WHEN n > 0 THEN n - 1 ELSE 0 END; END";
  EXPECT_EQ(pieces(trigger + "; SELECT 1"), (Pieces{trigger, " SELECT 1"}));
  // Covers lower case, OR REPLACE and TEMP, and two triggers joined with no blank after the ";",
  // so recognition has to start afresh for the second one.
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
  // The body has the INSERT and the UPDATE; the ";" before the closing END adds no empty third
  // statement.
  EXPECT_EQ(tr->body.size(), 2u);
}

// A reader collecting lines needs to know whether the next line belongs to an
// unfinished statement, and whether the text ends with a complete one.
TEST(StatementSplitter, StatementEndTellsOpenPendingAndComplete) {
  struct Case {
    const char* sql;
    // `open` means the text stops inside a quote or block comment. `pending` means something other
    // than blanks and comments follows the last ";" that ended a statement. `complete` means a
    // statement was ended and only blanks or comments follow it. In this table `open` comes with
    // `pending`, and `complete` with neither.
    bool open, pending, complete;
  };
  // A backslash escapes the quote only in E'' strings: 'a\' is closed, so its ";" completes the
  // statement, while E'a\' runs on. A doubled '' does not close a string either. A trigger without
  // its END is pending but not open, although its last visible character is a ";".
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
  // open_at is the byte offset of the opening quote, counted from the start of the whole text:
  // "SELECT 1;\n" takes 10 bytes and "SELECT " another 7, which gives 17.
  EXPECT_EQ(statement_end("SELECT 1;\nSELECT 'x\n").open_at, 17u);
}

// The reader of a growing text answers what statement_end answers for the
// whole text at every step, however the text grows: line by line (as a
// script is read), byte by byte, or in pieces cut anywhere.
void expect_reader_agrees(const std::string& text, const std::vector<std::size_t>& cuts) {
  // One reader serves all the cuts, so what it remembers from earlier prefixes is under test. The
  // cuts must not decrease, because each prefix is meant to extend the one before.
  StatementEndReader reader;
  for (const std::size_t cut : cuts) {
    // The reader is given the whole text so far, not just the new piece.
    const std::string_view prefix = std::string_view(text).substr(0, cut);
    const StatementEnd whole = statement_end(prefix);
    const StatementEnd read = reader.read(prefix);
    const std::string shown = ::testing::PrintToString(std::string(prefix));
    // Stops at the first difference, which names the shortest failing prefix among the cuts.
    // open_at is compared even when nothing is open, so both sides must agree on its value then
    // too.
    ASSERT_EQ(read.open, whole.open) << shown;
    ASSERT_EQ(read.open_at, whole.open_at) << shown;
    ASSERT_EQ(read.pending, whole.pending) << shown;
    ASSERT_EQ(read.complete, whole.complete) << shown;
  }
}

std::vector<std::size_t> line_cuts(const std::string& text) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') cuts.push_back(i + 1);
  // Adds the end of the text even if a newline already put it there: "a\n" gives 2 and 2, so the
  // reader is also asked again with nothing new. An empty text gives the single cut 0.
  cuts.push_back(text.size());
  return cuts;
}

std::vector<std::size_t> byte_cuts(const std::string& text) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i <= text.size(); ++i) cuts.push_back(i);
  return cuts;
}

TEST(StatementEndReader, AgreesWithTheWholeTextReadAgain) {
  const char* scripts[] = {
      "SELECT 1;\nSELECT 2;\n",
      "INSERT INTO t VALUES (1, 'it''s\nit''s\nit''s\n');\nSELECT 1;\n",
      "INSERT INTO t VALUES (1, 'a\n.quit\n;\n'''\n''');\n",
      "SELECT E'a\\'\nb\\\\\n\\\nc';\nSELECT E'\\\n';\n",
      "SELECT $$a;\n$ $\n$$, $tag$ x $tag\n$ta$tag$;\n",
      "SELECT $1, $a; SELECT $$\n",
      "SELECT /* a; *\n/ still; *\n*/ 1;\n/*/ x */;\n",
      "SELECT \"a;\n\"\"b\"\"\n;\" FROM t;\n",
      "SELECT U&'d\\0061t''a\n;' , u&'x';\nSELECT N'a\n', X'00\n', B'1\n';\n",
      "SELECT 1 -- a; 'b\n; SELECT 2 -- c\n",
      "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN\n  INSERT INTO log VALUES (1);\n"
      "  UPDATE c SET n = CASE WHEN n > 0 THEN n - 1 ELSE 0 END;\nEND;\nSELECT 1;\n",
      "create or replace temp trigger x before delete on t begin\ndelete from u;\nend;\n",
      "BEGIN;\nINSERT INTO t VALUES (1);\nEND;\n",
      "SELECT 1x;\nSELECT 2;\n",
      "SELECT 1e\n+5;\nSELECT 1e5;\n",
      "SELECT 'caf\xC3\xA9\n';\nSELECT '\xFF\n';\nSELECT 'x';\n",
      "SELECT 1 \xE2\x82\n\xAC;\n",
      "SELECT a=-\n-1, b @-\n@ c, d <\n> e;\n",
      "SELECT 1;\r\nSELECT 'a\r\nb';\r\n",
      "SELECT 'no end",
      "SELECT 1; ;; \t\n;",
      "\n\n   \n",
  };
  for (const char* script : scripts) {
    const std::string text = script;
    SCOPED_TRACE(::testing::PrintToString(text));
    expect_reader_agrees(text, line_cuts(text));
    expect_reader_agrees(text, byte_cuts(text));
  }
}

TEST(StatementEndReader, AgreesOnRandomTextsGrownInRandomPieces) {
  // Line ends, ";" and the single quote are listed more than once so that they are drawn more
  // often. "\xE2\x82" and "\xAC" are the two parts of one three-byte UTF-8 character, which may
  // therefore turn up whole or broken, and "\xFF" is never valid UTF-8.
  const char* fragments[] = {
      "SELECT", " ", "\n", "\n", "\n", "\r\n", ";", ";", "'", "'", "''", "it''s", "E'", "e'",
      "\\", "\\'", "N'", "X'", "B'", "U&'", "\"", "\"\"", "`", "$$", "$t$", "$t", "$1", "$",
      "/*", "*/", "*", "/", "--", "-", "1e", "1", "5", "x", ".", "\t", "?", "@", "-@", "<", "=",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN", "END", "CASE", "BEGIN", "CREATE", "TEMP",
      "\xC3\xA9", "\xFF", "\xE2\x82", "\xAC",
  };
  // The fixed seed makes a failure repeatable. The standard fixes the output of mt19937 but not
  // the algorithm of uniform_int_distribution, so another standard library may build different
  // texts.
  std::mt19937 random(180);
  // Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) text += fragments[pick(random)];
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < text.size();) {
      // Advances by 1 to 6 bytes, so the loop always ends, and the cap makes the last cut the full
      // length: with 8 bytes, at 5 and a draw of 4, min(8, 10) gives 8.
      at = std::min<std::size_t>(text.size(), at + 1 + random() % 6);
      cuts.push_back(at);
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    expect_reader_agrees(text, cuts);
    expect_reader_agrees(text, line_cuts(text));
  }
}

}  // namespace
}  // namespace orvanta::sql::parser
