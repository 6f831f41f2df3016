// The shell's sync commands through the dispatcher, over a database file:
// .nodeid and its failures, the sync report, and the reserved index trees
// that SQL makes, which keep a database out of all-table sync.
#include <gtest/gtest.h>

#include <vector>

#include "cli/dot_command.h"
#include "cli/sync_commands.h"
#include "core/engine_test_support.h"
#include "sql/session/connection.h"
#include "sync/sync_tree.h"

namespace orvanta::cli {
namespace {

using orvanta::testing::ScratchDir;

// Member order matters: the core needs the directory's path and the connection needs the core, so
// they are built in that order. Destruction runs in reverse, letting go of the connection and this
// handle on the core before the directory.
struct Shell {
  ScratchDir dir;
  std::shared_ptr<DatabaseCore> core = orvanta::testing::create_db(dir.file("s.db"));
  sql::session::Connection connection = sql::session::Connection::open(core).value();
  ShellState state;

  // Each call has its own writer, so the returned text belongs to that command alone, while the
  // core, connection and state carry over from one call to the next.
  std::pair<std::string, DotCommandResult::Kind> run(std::string_view line) {
    ShellContext context{*core, connection, state};
    CollectingWriter writer;
    const DotCommandResult result = dispatch_dot_command(line, context, writer);
    return {writer.collected(), result.kind};
  }
};

TEST(SyncCommands, NodeIdPrintsSixteenHexDigitsAndFailsWithTheEngineText) {
  Shell shell;
  const auto [first, kind] = shell.run(".nodeid");
  EXPECT_EQ(kind, DotCommandResult::Kind::Continue);
  ASSERT_EQ(first.size(), 17u);
  // The first character that is not a lower-case hex digit is at index 16, the newline that ends
  // the 17 characters.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), 16u);
  // The id is the same on a second call, the command name matches in either case, and extra words
  // are ignored.
  EXPECT_EQ(shell.run(".NODEID extra words").first, first);

  struct Case {
    const char* what;
    std::function<void(Shell&)> arrange;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"damaged entry",
       [](Shell& s) {
         // Sixteen hex digits stand for eight bytes, so a seven-byte entry cannot be an id.
         // Storing it succeeds and the fault shows when the command reads it. The commit makes the
         // entry visible to the command's own transaction.
         auto w = s.core->begin_write();
         ASSERT_TRUE((*w)->put_node_id(orvanta::testing::bytes_of("1234567")).has_value());
         ASSERT_TRUE(WriteTxn::commit(std::move(*w)).has_value());
       },
       "Error: database file is corrupted\n"},
      {"cancelled",
       [](Shell& s) {
         auto token = std::make_shared<CancelToken>();
         // The token is tripped before it is installed, so the command meets a cancellation that
         // is already in force.
         token->trip();
         s.core->set_cancel_token(token);
       },
       "Error: the operation was cancelled\n"},
      {"open write transaction",
       [](Shell& s) {
         ASSERT_TRUE(s.connection.execute("CREATE TABLE t (a INTEGER PRIMARY KEY)"));
         // After BEGIN and the INSERT the connection holds the write transaction. The command asks
         // for one of its own and is refused instead of waiting.
         ASSERT_TRUE(s.connection.execute("BEGIN"));
         ASSERT_TRUE(s.connection.execute("INSERT INTO t VALUES (1)"));
       },
       "Error: a write transaction is already active\n"},
  };
  for (const Case& c : cases) {
    // Damage, a tripped token and an open transaction all outlast the command, so each case starts
    // from its own database.
    Shell fresh;
    c.arrange(fresh);
    EXPECT_EQ(fresh.run(".nodeid"), std::make_pair(c.output, DotCommandResult::Kind::Failed))
        << c.what;
  }
}

// A line is 44 base64 characters and a newline. Eleven groups of four with a single "=" encode 32
// bytes (11 × 3 − 1). The padding sits at index 43, which is also where the search for a character
// outside the alphabet must stop.
TEST(SyncCommands, KeygenPrintsAFreshPaddedKeyEachTime) {
  Shell shell;
  const auto [a, kind] = shell.run(".keygen");
  EXPECT_EQ(kind, DotCommandResult::Kind::Continue);
  const std::string b = shell.run(".keygen ignored").first;
  for (const std::string& line : {a, b}) {
    ASSERT_EQ(line.size(), 45u);
    EXPECT_EQ(line.substr(43), "=\n");
    EXPECT_EQ(line.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              43u);
  }
  EXPECT_NE(a, b);
}

// An empty list has its own sentence and no totals line. Tables with zero entries are still listed
// and counted, and the total is the sum over the tables, 2 + 100 = 102 in the last case. The
// invalid byte in a table name is printed as U+FFFD, which is EF BF BD in UTF-8.
TEST(SyncCommands, ReportListsEveryTableAndTheTotals) {
  struct Case {
    std::vector<sync::TableSyncResult> results;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "No tables synced.\n"},
      {{{"t", 3}}, "  t: 3 entries\nSynced 1 table(s), 3 total entries.\n"},
      {{{"a", 0}, {"b", 0}},
       "  a: 0 entries\n  b: 0 entries\nSynced 2 table(s), 0 total entries.\n"},
      {{{"_schema", 2}, {"t\xff", 100}},
       "  _schema: 2 entries\n  t\xEF\xBF\xBD: 100 entries\nSynced 2 table(s), 102 total "
       "entries.\n"},
  };
  for (const Case& c : cases) {
    CollectingWriter writer;
    print_sync_report(c.results, writer);
    EXPECT_EQ(writer.collected(), c.text);
  }
}

// The UNIQUE column alone brings the "__idx_" tree into being; no index is created by name. The
// sync list holds it beside the catalog tree "_schema" and the table itself, so code that walks
// the list meets more than user tables.
TEST(SyncCommands, UniqueColumnMakesAReservedIndexTree) {
  Shell shell;
  ASSERT_TRUE(shell.connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, email TEXT UNIQUE)"));
  auto list = sync::list_sync_tables(shell.core->txn_manager());
  ASSERT_TRUE(list.has_value()) << list.error().message();
  const sync::LocalTable* reserved = sync::find_reserved_table(*list);
  ASSERT_NE(reserved, nullptr);
  EXPECT_TRUE(reserved->name.starts_with("__idx_")) << reserved->name;
  std::vector<std::string> names;
  for (const sync::LocalTable& table : list->tables) names.push_back(table.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "_schema"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "t"), names.end());
}

}  // namespace
}  // namespace orvanta::cli
