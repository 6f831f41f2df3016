// TEMP tables end with their connection: closing drops their data trees,
// index trees and "_schema" rows (at once, or at the next drain point when
// another connection holds the writer), and tables left by a killed process
// are swept when the database is next opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/database_core.h"
#include "core/engine_test_support.h"
#include "ddl_test_support.h"
#include "sql/catalog/commit_flush.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/catalog/temp_drops.h"
#include "txn/read_txn.h"

namespace orvanta::sql::ddl {
namespace {

using catalog::TempDropQueue;

// The part of a connection that TEMP tables need.
struct Connection {
  // Shared by the connections of one engine; copying the pointer is how a test opens a second
  // session on the same database.
  std::shared_ptr<DatabaseCore> core;
  // Becomes part of the stored table name, which keeps equal TEMP names of different sessions
  // apart: t in session 7 is stored as __temp_7_t.
  std::uint64_t session_id;
  catalog::Catalog catalog;
  // Stored names, not the visible ones, kept until close() hands them over.
  std::vector<std::string> temp_tables;

  // Creates the table under its internal name, then adds an alias so that this session's catalog
  // finds it by the name the statement used. Other sessions get no such alias.
  void create_temp(std::string_view sql) {
    frontend::CreateTableStmt stmt = test::DdlDb::parse_create(sql);
    const std::string visible = stmt.name;
    stmt.name = temp_table_internal_name(session_id, visible);
    stmt.temp_internal = true;
    run(stmt);
    catalog.insert_temp_alias(visible, stmt.name);
    temp_tables.push_back(stmt.name);
  }
  void create(std::string_view sql) { run(test::DdlDb::parse_create(sql)); }
  // Runs one statement in its own write transaction. The catalog is loaded inside that
  // transaction, so the statement sees tables that other connections have committed. A failed
  // assertion here ends only this method, not the calling test.
  void run(const frontend::CreateTableStmt& stmt) {
    auto txn = core->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(catalog.load(catalog::CatalogEngine{core->txn_manager(), core->extensions()}, **txn));
    auto done = execute_create_table(**txn, catalog, stmt);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(catalog::commit_sql_transaction(std::move(*txn), catalog));
  }
  // Must be called explicitly: the struct has no destructor of its own, so a Connection that
  // merely goes out of scope queues no drops.
  void close() { catalog::queue_temp_table_drops(*core, std::move(temp_tables)); }
};

// Every trace of TEMP tables: "_schema" rows and trees named after them.
std::vector<std::string> temp_leftovers(DatabaseCore& core, const std::vector<std::string>& trees) {
  std::vector<std::string> out;
  auto read = core.begin_read();
  (void)catalog::scan_named_tree_read(*read, catalog::kSchemaTree,
                                      [&](catalog::EntryBytes k, catalog::EntryBytes) -> Result<void, SqlError> {
                                        std::string name(k.begin(), k.end());
                                        // Rows are matched by prefix and not by session, so TEMP
                                        // tables of all sessions are reported.
                                        if (name.starts_with("__temp_")) out.push_back("_schema row " + name);
                                        return {};
                                      });
  for (const std::string& tree : trees) {
    auto found = read->find_table(tree);
    // A failed lookup is reported as a leftover too, so a storage error cannot pass for a dropped
    // tree.
    if (!found || found->has_value()) out.push_back("tree " + tree);
  }
  return out;
}

// The trees of a table t with one UNIQUE column in session 7. The second is "__idx_" + __temp_7_t
// + "_" + the index name __uq___temp_7_t_0.
const std::vector<std::string> kTempTrees = {"__temp_7_t", "__idx___temp_7_t___uq___temp_7_t_0"};

TEST(TempTables, closing_drops_data_index_trees_and_schema_rows) {
  orvanta::testing::ScratchDir dir;
  Connection conn{orvanta::testing::create_db(dir.file("db")), 7, {}, {}};
  conn.create("CREATE TABLE keep (id INT PRIMARY KEY)");
  conn.create_temp("CREATE TEMP TABLE t (id INT PRIMARY KEY, b TEXT UNIQUE)");
  // One "_schema" row and the two trees.
  ASSERT_EQ(temp_leftovers(*conn.core, kTempTrees).size(), 3u);
  EXPECT_EQ(conn.catalog.lookup_table("T")->name, "__temp_7_t");

  conn.close();
  EXPECT_EQ(temp_leftovers(*conn.core, kTempTrees), std::vector<std::string>{});
  // With false as the second argument no queue is made, so null shows that the drained queue was
  // removed.
  EXPECT_EQ(TempDropQueue::get_or_create(*conn.core, false), nullptr);
  EXPECT_EQ(catalog::pending_temp_drop_queues(), 0u);
  auto read = conn.core->begin_read();
  EXPECT_TRUE(*read->find_table("keep"));
}

TEST(TempTables, another_sessions_temp_foreign_keys_do_not_block_this_session) {
  orvanta::testing::ScratchDir dir;
  Connection a{orvanta::testing::create_db(dir.file("db")), 7, {}, {}};
  a.create_temp("CREATE TEMP TABLE p (id INT PRIMARY KEY)");
  // The parent is given by its visible name p, although it is stored as __temp_7_p.
  a.create_temp("CREATE TEMP TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p (id))");
  EXPECT_FALSE(a.catalog.fk_equality_pending());
  // Session b sees a's tables in "_schema", where "p" names nothing of its own.
  Connection b{a.core, 8, {}, {}};
  b.create("CREATE TABLE mine (id INT PRIMARY KEY)");
  // The load in b has read a's child table, and its foreign key must not be left pending here.
  EXPECT_FALSE(b.catalog.fk_equality_pending());
  EXPECT_NE(b.catalog.lookup_table("mine"), nullptr);
}

TEST(TempTables, busy_writer_keeps_names_queued_until_the_next_drain) {
  orvanta::testing::ScratchDir dir;
  Connection conn{orvanta::testing::create_db(dir.file("db")), 7, {}, {}};
  conn.create_temp("CREATE TEMP TABLE t (id INT PRIMARY KEY, b TEXT UNIQUE)");
  {
    auto other = conn.core->begin_write();  // another connection's transaction
    ASSERT_TRUE(other);
    // The writer is held on this same thread, so close() has to return without waiting for it;
    // waiting would hang the test.
    conn.close();
    auto queue = TempDropQueue::get_or_create(*conn.core, false);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->queued_names(), std::vector<std::string>{"__temp_7_t"});
    EXPECT_EQ(catalog::pending_temp_drop_queues(), 1u);
    // A name whose tree is already gone does not hold the others up.
    queue->append({"__temp_9_gone"});
    // Ends the transaction so that the drain below can get the writer.
    ASSERT_TRUE(WriteTxn::commit(std::move(*other)));
  }
  catalog::run_deferred_temp_drops(*conn.core);
  EXPECT_EQ(temp_leftovers(*conn.core, kTempTrees), std::vector<std::string>{});
  EXPECT_EQ(TempDropQueue::get_or_create(*conn.core, false), nullptr);
  EXPECT_EQ(catalog::pending_temp_drop_queues(), 0u);
}

TEST(TempTables, connections_closing_together_share_one_queue) {
  orvanta::testing::ScratchDir dir;
  auto core = orvanta::testing::create_db(dir.file("db"));
  std::vector<Connection> conns;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    conns.push_back(Connection{core, id, {}, {}});
    conns.back().create_temp("CREATE TEMP TABLE t (id INT PRIMARY KEY, b TEXT UNIQUE)");
  }
  std::vector<std::thread> closers;
  // The threads hold references to the vector's elements, so conns must not grow from here on.
  for (Connection& c : conns) closers.emplace_back([&c] { c.close(); });
  // No drain is called after the join. A closer that finds the writer busy leaves its names in the
  // queue, and by the time all four have returned those names must have been dropped as well.
  for (std::thread& t : closers) t.join();
  // Lists the data trees only; index trees are not looked up in this test.
  std::vector<std::string> trees;
  for (std::uint64_t id = 1; id <= 4; ++id) trees.push_back("__temp_" + std::to_string(id) + "_t");
  EXPECT_EQ(temp_leftovers(*core, trees), std::vector<std::string>{});
  EXPECT_EQ(TempDropQueue::get_or_create(*core, false), nullptr);
  EXPECT_EQ(catalog::pending_temp_drop_queues(), 0u);
}

TEST(TempTables, tables_of_a_killed_process_are_swept_at_the_next_open) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("db");
  {
    // The block ends this connection before the fork, so the child and the parent each open the
    // database for themselves.
    Connection setup{orvanta::testing::create_db(path), 1, {}, {}};
    setup.create("CREATE TABLE notes (id INT PRIMARY KEY)");
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child never returns into the test framework. It leaves through _exit or SIGKILL, neither
  // of which runs destructors, so its copy of dir does not delete the directory the parent still
  // needs.
  if (child == 0) {
    auto core = orvanta::testing::open_db(path);
    if (!core) ::_exit(2);
    Connection conn{*core, 7, {}, {}};
    conn.create_temp("CREATE TEMP TABLE t (id INT PRIMARY KEY, b TEXT UNIQUE)");
    // Assertions inside create_temp do not stop the child, so a failure is turned into an exit
    // code here.
    if (::testing::Test::HasFailure()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by SIGKILL counts. Exit codes 2, 3 and 4 stand for a failed open, a failed setup
  // and a kill that did not take effect; the status is printed on failure.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto core = orvanta::testing::open_db(path);
  ASSERT_TRUE(core) << core.error().message();
  // The TEMP table's row and two trees.
  ASSERT_EQ(temp_leftovers(**core, kTempTrees).size(), 3u);
  // open_db left the TEMP table in place, as the count above shows; this call is what removes it.
  catalog::sweep_orphan_temp_tables(**core);
  EXPECT_EQ(temp_leftovers(**core, kTempTrees), std::vector<std::string>{});
  {
    auto read = (*core)->begin_read();
    EXPECT_TRUE(*read->find_table("notes"));
  }
  // Later connections of the same engine sweep nothing: the TEMP tables then
  // in "_schema" belong to live connections.
  Connection live{*core, 8, {}, {}};
  live.create_temp("CREATE TEMP TABLE u (id INT PRIMARY KEY)");
  // The second sweep on the same engine must leave session 8's table alone.
  catalog::sweep_orphan_temp_tables(**core);
  auto read = (*core)->begin_read();
  EXPECT_TRUE(*read->find_table("__temp_8_u"));
}

}  // namespace
}  // namespace orvanta::sql::ddl
