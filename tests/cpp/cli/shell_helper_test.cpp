// The line editor's helper: completion candidates over a real catalog,
// colouring, the Enter test and history hints; and the history file format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/line_history.h"
#include "cli/shell_helper.h"
#include "core/database_builder.h"
#include "sql/session/connection.h"

namespace orvanta::cli {
namespace {

using sql::session::Connection;

ShellHelper helper_over(std::initializer_list<const char*> statements) {
  DatabaseBuilder builder("");
  builder.argon2_profile = Argon2Profile::Iot;
  const std::string_view passphrase = "helper tests";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto core = std::move(builder).create_in_memory();
  EXPECT_TRUE(core);
  auto connection = Connection::open(*core);
  EXPECT_TRUE(connection);
  for (const char* sql : statements) EXPECT_TRUE(connection->execute(sql)) << sql;
  ShellHelper helper;
  helper.refresh_completions(*connection);
  return helper;
}

std::vector<std::string> replacements(const Completion& c) {
  std::vector<std::string> out;
  for (const Candidate& candidate : c.candidates) out.push_back(candidate.replacement);
  return out;
}

TEST(ShellHelper, CompletionOrderAndWordStart) {
  const ShellHelper helper = helper_over({
      "CREATE TABLE users (id INTEGER PRIMARY KEY, users TEXT, sid INTEGER)",
      "CREATE TABLE \"set\" (sku TEXT PRIMARY KEY, id INTEGER)",
      "CREATE TABLE stock (sku TEXT PRIMARY KEY)",
  });
  EXPECT_EQ(helper.tables(), (std::vector<std::string>{"set", "stock", "users"}));
  EXPECT_EQ(helper.columns(), (std::vector<std::string>{"id", "sid", "sku", "users"}));
  struct Case {
    std::string line;
    std::size_t start;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", 0, {}},
      {"SELECT ", 7, {}},  // right after a space
      {".TA", 0, {".tables"}},
      {".mode c", 0, {}},  // only command names are completed
      {".up", 0, {}},
      {"sel", 0, {"select"}},
      {"SEL", 0, {"SELECT"}},
      {"Sel", 0, {"SELECT"}},
      // The table named like a keyword in the same case is offered twice.
      {"s", 0, {"select", "set", "sum", "set", "stock", "sid", "sku"}},
      {"S", 0, {"SELECT", "SET", "SUM", "set", "stock", "sid", "sku"}},
      // A column named like a matching table is offered once, as the table.
      {"FROM u", 5, {"update", "unique", "users"}},
      {"x(«us", 4, {"users"}},  // the word starts after a multi-byte separator
      {"SELECT 1\nFROM st", 14, {"stock"}},
  };
  for (const Case& c : cases) {
    const Completion got = helper.complete(c.line, c.line.size());
    EXPECT_EQ(replacements(got), c.expected) << c.line;
    if (!c.expected.empty()) {
      EXPECT_EQ(got.start, c.line == "x(«us" ? std::string("x(«").size() : c.start) << c.line;
    }
  }
  EXPECT_EQ(helper.complete("SELECT", 3).candidates.front().replacement, "SELECT");  // prefix "SEL"
}

TEST(ShellHelper, Highlighting) {
  const ShellHelper helper;
  const std::string B = "\x1b[1m\x1b[34m", b = "\x1b[39m\x1b[0m";
  const std::string C = "\x1b[36m", G = "\x1b[32m", e = "\x1b[39m";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"selected t1 _tmp", "selected t1 _tmp"},
      {"count(*)", B + "count" + b + "(*)"},
      {"1.2.3", C + "1.2.3" + e},
      {"12abc", C + "12" + e + "abc"},
      {"'abc", G + "'abc" + e},
      {"'x''y'", G + "'x'" + e + G + "'y'" + e},
      {".tables x", "\x1b[1m\x1b[33m.tables x" + b},
      {"  .tables", "  .tables"},
      {"Select \"from\" ½", B + "Select" + b + " \"" + B + "from" + b + "\" ½"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(helper.highlight(line, 0), expected) << line;
}

TEST(ShellHelper, EnterEndsTheInputOnlyWhenComplete) {
  const ShellHelper helper;
  const std::pair<const char*, Validation> cases[] = {
      {"", Validation::Valid},
      {"   ", Validation::Valid},
      {"SELECT 1", Validation::Incomplete},
      {"SELECT 1;", Validation::Valid},
      {"SELECT 1;   ", Validation::Valid},
      {"SELECT ';'", Validation::Incomplete},
      {"SELECT 'it\\'s';", Validation::Incomplete},
      {"SELECT \"a;b\";", Validation::Valid},
      {"SELECT 1; -- note", Validation::Incomplete},
      {"  .tables", Validation::Valid},
      {".mode 'x", Validation::Valid},
      {"SELECT '\\';", Validation::Valid},  // no backslash rule here
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(helper.validate(input), expected) << input;
}

TEST(ShellHelper, HintsFromTheNewestMatchingEntry) {
  const ShellHelper helper;
  const std::vector<std::string> history = {"SELECT * FROM a;", "SELECT * FROM users;", "SELECT 1;"};
  EXPECT_EQ(helper.hint("SELECT *", 8, history), " FROM users;");
  EXPECT_EQ(helper.hint("SELECT *", 3, history), std::nullopt);  // cursor not at the end
  EXPECT_EQ(helper.hint("SELECT 1;", 9, history), std::nullopt);  // the whole entry
  EXPECT_EQ(helper.hint("", 0, history), std::nullopt);
  EXPECT_EQ(helper.hint("SELECT *", 8, std::span(history).first(1)), " FROM a;");
}

TEST(LineHistory, AddingRulesAndTheFileFormat) {
  LineHistory history;
  for (int i = 0; i < 101; ++i) history.add("SELECT " + std::to_string(i) + ";");
  EXPECT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front(), "SELECT 1;");
  EXPECT_FALSE(history.add("SELECT 100;"));  // repeats the newest
  EXPECT_FALSE(history.add(""));
  EXPECT_TRUE(history.add(" SELECT 100;"));  // leading white space is kept
  for (const char* secret : {".sync 1.2.3.4:5 KEY", "  .SYNC h:1 k", ".Listen KEY", ".listen"}) {
    EXPECT_FALSE(history.add(secret)) << secret;
  }
  EXPECT_TRUE(history.add(".synced"));  // another word
  // A command typed at a continuation prompt is a line of the entry.
  for (const char* secret : {"SELECT 1 AS pending\n.sync 127.0.0.1:1 KEY\n;",
                             "SELECT 'a\n  .listen 9 KEY\n';", "SELECT 1\r\n.sync\r\n;"}) {
    EXPECT_FALSE(history.add(secret)) << secret;
  }
  EXPECT_TRUE(history.add("SELECT 1\n  , '.sync x';"));

  const std::vector<std::string> entries = {"a\\b", "SELECT 1\n;", "x\\ny"};
  const std::string text = encode_history(entries);
  EXPECT_EQ(text, "#V2\na\\\\b\nSELECT 1\\n;\nx\\\\ny\n");
  EXPECT_EQ(decode_history(text), entries);
  // Without the header every line stands as it is; an unknown escape stays.
  EXPECT_EQ(decode_history("a\\nb\nc\n"), (std::vector<std::string>{"a\\nb", "c"}));
  EXPECT_EQ(decode_history("#V2\na\\tb\n"), (std::vector<std::string>{"a\\tb"}));
}

}  // namespace
}  // namespace orvanta::cli
