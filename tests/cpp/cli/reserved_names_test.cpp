// Reserved names: refused at every way a name enters the catalog, in any case
// and quoting, with the database and its other tables as they were after a
// reopen; and a database holding a table given such a name before they were
// refused still opens, keeps the table's rows and says how to mend it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/dump_command.h"
#include "core/engine_test_support.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/schema_rows.h"
#include "sql/session/connection.h"
#include "txn/write_txn.h"

namespace orvanta::cli {
namespace {

using orvanta::testing::ScratchDir;
using sql::session::Connection;

// One table to prove that rows survive, and one for the indexes, triggers and renames that the
// tests try.
constexpr const char* kSetup =
    "CREATE TABLE keep (id INTEGER PRIMARY KEY, v TEXT);"
    "INSERT INTO keep VALUES (1, 'a'), (2, 'b');"
    "CREATE TABLE src (id INTEGER PRIMARY KEY, a INTEGER);"
    "INSERT INTO src VALUES (1, 10);";

// A database in its own scratch directory, with one connection. The order of the members matters:
// each initializer uses the one before it, and destruction runs backwards, so the connection and
// the core go before the directory that holds their file.
struct Db {
  ScratchDir dir;
  std::string path = dir.file("r.db");
  std::shared_ptr<DatabaseCore> core = orvanta::testing::create_db(path);
  std::optional<Connection> conn = Connection::open(core).value();

  void reopen() {
    // The connection goes before the core it was opened on, and both go before the same path is
    // opened again, so what follows is read from the file and not from state left in memory.
    conn.reset();
    core.reset();
    auto opened = orvanta::testing::open_db(path);
    ASSERT_TRUE(opened) << opened.error().message();
    core = *opened;
    auto connection = Connection::open(core);
    ASSERT_TRUE(connection) << connection.error().message();
    conn.emplace(std::move(*connection));
  }
  // Success and failure both come back as text, so a test can compare a refusal word for word with
  // one EXPECT_EQ.
  std::string run(std::string_view sql) {
    auto done = conn->execute(sql);
    return done ? "ok" : done.error().message();
  }
  // For setup steps that have to succeed. It returns void because ASSERT needs that.
  void script(std::string_view sql) {
    const sql::session::ScriptOutcome out = conn->execute_script(sql);
    ASSERT_FALSE(out.error) << out.error->message();
  }
  // The shell's .dump of the whole database.
  std::string dump() {
    const std::string file = dir.file("dump.sql");
    // Each dump reuses the same file; O_TRUNC keeps the tail of a longer earlier dump out of a
    // shorter one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    auto dumped = dump_command(*conn, std::nullopt, fd);
    ::close(fd);
    // The outer value says whether the command ran, the inner one whether it could write the whole
    // database; a dump with a table left out has the first without the second.
    EXPECT_TRUE(dumped && *dumped);
    const std::vector<std::uint8_t> bytes = orvanta::testing::read_file(file);
    return std::string(bytes.begin(), bytes.end());
  }
  // What ALTER TABLE ... RENAME TO wrote before reserved names were refused:
  // the tree and the "_schema" row of `from` moved to `to`.
  void rename_as_before(std::string_view from, std::string_view to) {
    // Works below SQL, because ALTER TABLE refuses these names. All the steps share one
    // transaction, so the tree and its catalog row change names together.
    auto txn = core->begin_write();
    ASSERT_TRUE(txn);
    const auto key = [](std::string_view s) { return orvanta::testing::bytes_of(s); };
    auto row = (*txn)->table_get(sql::catalog::kSchemaTree, key(from));
    // The read can fail, or succeed and find no row; both have to be ruled out before the row is
    // decoded.
    ASSERT_TRUE(row && *row);
    auto schema = sql::catalog::decode_table_schema((**row).span());
    ASSERT_TRUE(schema);
    // write_schema_row gets no name besides the schema's own, so the new name must be set before
    // the row is written.
    schema->name = std::string(to);
    ASSERT_TRUE((*txn)->rename_table(from, to));
    // The row under the old name has to go, or the catalog would go on listing a table whose tree
    // has moved.
    ASSERT_TRUE((*txn)->table_delete(sql::catalog::kSchemaTree, key(from)));
    ASSERT_TRUE(sql::catalog::write_schema_row(**txn, *schema));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
};

TEST(ReservedNames, RefusedAtEveryWayInAndTheDatabaseStaysWhole) {
  // `written` goes into the statement as it stands, quotes included; `detail` is how the refusal
  // must end. The refusal gives the reserved name in lower case however it was written: "_VIEWS"
  // is answered with '_views'.
  struct Name {
    const char* written;
    const char* detail;
  };
  const Name names[] = {
      {"_schema", "the name '_schema' is reserved"},
      {"_views", "the name '_views' is reserved"},
      {"\"_Views\"", "the name '_views' is reserved"},
      {"_VIEWS", "the name '_views' is reserved"},
      {"_triggers", "the name '_triggers' is reserved"},
      {"\"_TRIGGERS\"", "the name '_triggers' is reserved"},
      {"_Matviews", "the name '_matviews' is reserved"},
      {"__temp_2024_archive", "names beginning with '__temp_' are reserved"},
      {"__TEMP_1_X", "names beginning with '__temp_' are reserved"},
      {"\"__temp_1_x\"", "names beginning with '__temp_' are reserved"},
      {"__idx_src_a", "names beginning with '__idx_' are reserved"},
      {"__annseg_src", "names beginning with '__annseg_' are reserved"},
      {"__trans_x", "names beginning with '__trans_' are reserved"},
      {"__orvanta_from_0", "names beginning with '__orvanta_from_' are reserved"},
      {"__orvanta_dml_scope_1", "names beginning with '__orvanta_dml_scope_' are reserved"},
      {"__orvanta_node_id", "the name '__orvanta_node_id' is reserved"},
      {"\"\"", "a name must not be empty"},
  };
  // `kind` is how the refusal must go on after "unsupported: cannot ", and `sql` has one {} where
  // the name goes.
  struct Way {
    const char* kind;
    const char* sql;
  };
  const Way ways[] = {
      {"create table", "CREATE TABLE {} (id INTEGER PRIMARY KEY, n TEXT)"},
      {"create table", "CREATE TEMP TABLE {} (id INTEGER PRIMARY KEY)"},
      {"create view", "CREATE VIEW {} AS SELECT id FROM keep"},
      {"create materialized view", "CREATE MATERIALIZED VIEW {} AS SELECT id FROM keep"},
      {"create index", "CREATE INDEX {} ON src (a)"},
      {"create trigger", "CREATE TRIGGER {} AFTER INSERT ON src FOR EACH ROW BEGIN SELECT 1; END"},
      {"rename table 'src' to", "ALTER TABLE src RENAME TO {}"},
  };
  Db db;
  db.script(kSetup);
  const std::string before = db.dump();
  // Makes sure that the dump really holds rows; otherwise two dumps without data would compare
  // equal and prove nothing.
  ASSERT_NE(before.find("INSERT INTO src (id, a) VALUES (1, 10);"), std::string::npos) << before;
  // 17 names in 7 statements make 119 refusals, each followed by a reopen and a full dump, so a
  // change left in the file is pinned to the statement that made it.
  for (const Name& name : names) {
    for (const Way& way : ways) {
      // The template is picked at run time, so fmt::runtime is needed to pass it where fmt
      // otherwise checks the format string at compile time.
      const std::string sql = fmt::format(fmt::runtime(way.sql), name.written);
      const std::string said = db.run(sql);
      // Only the two ends of the message are compared. For __TEMP_1_X as a new name for src it
      // begins "unsupported: cannot rename table 'src' to" and ends "names beginning with
      // '__temp_' are reserved".
      EXPECT_TRUE(said.starts_with(std::string("unsupported: cannot ") + way.kind)) << sql << ": " << said;
      EXPECT_TRUE(said.ends_with(name.detail)) << sql << ": " << said;
      db.reopen();
      EXPECT_EQ(db.dump(), before) << sql;
    }
  }
  // A dump's load is SQL: a reserved name in it fails the load there.
  const sql::session::ScriptOutcome loaded = db.conn->execute_script(
      "BEGIN TRANSACTION; CREATE TABLE _views (id INTEGER PRIMARY KEY, n TEXT);"
      "INSERT INTO _views VALUES (1, 'x'); COMMIT;");
  ASSERT_TRUE(loaded.error);
  // The message is that of the CREATE TABLE, not of the INSERT after it, so the script reports the
  // statement that was refused.
  EXPECT_EQ(loaded.error->message(), "unsupported: cannot create table '_views': the name '_views' is reserved");
  (void)db.run("ROLLBACK");
  db.reopen();
  EXPECT_EQ(db.dump(), before);
}

TEST(ReservedNames, ConstraintIndexNamesStayOpenToIndexesSoADumpLoadsBack) {
  Db db;
  db.script("CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER UNIQUE, b INTEGER)");
  // Taken before the index __pk_u is made below, so it holds the table and its constraint alone.
  const std::string dump = db.dump();
  // The constraint's index is written back as the constraint, which makes it again.
  ASSERT_NE(dump.find("  UNIQUE (a)\n);"), std::string::npos) << dump;
  // The same kind of prefix is refused for a table here and accepted for an index on the next
  // line.
  EXPECT_EQ(db.run("CREATE TABLE __uq_x (id INTEGER PRIMARY KEY)"),
            "unsupported: cannot create table '__uq_x': names beginning with '__uq_' are reserved");
  EXPECT_EQ(db.run("CREATE INDEX __pk_u ON u (b)"), "ok");

  // A second scratch database, so the load starts with no tables. Dumping it again must give the
  // same text, which shows that nothing was lost or added on the way.
  Db copy;
  copy.script(dump);
  EXPECT_EQ(copy.dump(), dump);
}

// Tables given a catalog tree's or a TEMP table's name by earlier versions.
TEST(ReservedNames, ADatabaseHoldingSuchATableStillOpensAndCanBeMended) {
  for (const char* tree : {"_views", "_triggers", "_matviews"}) {
    Db db;
    db.script(kSetup);
    db.script("CREATE TABLE odd (id INTEGER PRIMARY KEY, n TEXT); INSERT INTO odd VALUES (1, 'x')");
    // The table takes the very name under which the catalog would keep its own definitions of one
    // kind.
    db.rename_as_before("odd", tree);
    db.reopen();
    const std::string before = db.dump();
    EXPECT_NE(before.find("INSERT INTO keep (id, v) VALUES (2, 'b');"), std::string::npos) << tree << before;
    EXPECT_NE(before.find(fmt::format("INSERT INTO {} (id, n) VALUES (1, 'x');", tree)), std::string::npos)
        << tree << before;
    // Nothing writes a definition into the table's rows.
    const std::string refusal = fmt::format(
        "unsupported: table '{0}' holds the reserved name of the catalog tree '{0}', which keeps "
        "definitions of this kind: rename it first (ALTER TABLE \"{0}\" RENAME TO new_name)",
        tree);
    // Picks the statement whose definition would belong in this tree: a view for _views, a trigger
    // for _triggers, a materialized view for _matviews. The string_view makes == compare the text;
    // on two plain char pointers it would compare addresses.
    const std::string create = std::string_view(tree) == "_views" ? "CREATE VIEW w AS SELECT id FROM keep"
                               : std::string_view(tree) == "_triggers"
                                   ? "CREATE TRIGGER w AFTER INSERT ON src FOR EACH ROW BEGIN SELECT 1; END"
                                   : "CREATE MATERIALIZED VIEW w AS SELECT id FROM keep";
    EXPECT_EQ(db.run(create), refusal) << tree;
    db.reopen();
    // An unchanged dump after the reopen shows that the refused statement added no row to the
    // table.
    EXPECT_EQ(db.dump(), before) << tree;

    // The rename frees the reserved name, so the statement refused above now succeeds unchanged.
    EXPECT_EQ(db.run(fmt::format("ALTER TABLE \"{}\" RENAME TO mended", tree)), "ok");
    EXPECT_EQ(db.run(create), "ok") << tree;
    db.reopen();
    const std::string after = db.dump();
    // The row moved along with the table, and the new definition took nothing from it.
    EXPECT_NE(after.find("INSERT INTO mended (id, n) VALUES (1, 'x');"), std::string::npos) << tree << after;
    EXPECT_NE(after.find("INSERT INTO keep (id, v) VALUES (2, 'b');"), std::string::npos) << tree << after;
  }
}

// No statement reads an empty-named table's columns, and no load could make
// it again: a dump of it would hold rows without their values.
TEST(ReservedNames, AnEmptyNamedTableIsNotDumpedUntilRenamed) {
  Db db;
  db.script(kSetup);
  db.script("CREATE TABLE odd (id INTEGER PRIMARY KEY, n TEXT); INSERT INTO odd VALUES (1, 'x')");
  db.rename_as_before("odd", "");
  db.reopen();
  const std::string refusal =
      "Error: cannot dump table \"\": an empty name can no longer be read or loaded; "
      "rename it first (ALTER TABLE \"\" RENAME TO new_name)";
  EXPECT_EQ(dump_refusal(*db.conn, std::nullopt), refusal);
  // An empty name is not the same as no name: nullopt asks about the whole database, an empty
  // string_view about the table whose name is empty. Both are refused, while asking for another
  // table is not.
  EXPECT_EQ(dump_refusal(*db.conn, std::string_view()), refusal);
  EXPECT_EQ(dump_refusal(*db.conn, "keep"), std::nullopt);
  // Asked anyway, the dump says which table it could not write and fails.
  const std::string file = db.dir.file("dump.sql");
  // Written out here because Db::dump() expects a complete dump, and this one has to fall short.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto dumped = dump_command(*db.conn, std::nullopt, fd);
  ::close(fd);
  // The command itself runs without an error; it is the inner false that reports the table it
  // could not write.
  ASSERT_TRUE(dumped);
  EXPECT_FALSE(*dumped);
  const std::vector<std::uint8_t> bytes = orvanta::testing::read_file(file);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("VALUES ()"), std::string::npos) << text;
  // The gap before the colon is where the table's empty name stands. The 2 columns are id and n.
  EXPECT_NE(text.find("-- Error dumping : its rows read 0 of its 2 columns"), std::string::npos) << text;

  // The remaining checks need the new name, so a failed rename ends the test here.
  ASSERT_EQ(db.run("ALTER TABLE \"\" RENAME TO mended"), "ok");
  EXPECT_EQ(dump_refusal(*db.conn, std::nullopt), std::nullopt);
  EXPECT_NE(db.dump().find("INSERT INTO mended (id, n) VALUES (1, 'x');"), std::string::npos);
}

TEST(ReservedNames, ATableShapedLikeATempTableIsNotSweptAtOpen) {
  Db db;
  db.script(kSetup);
  db.script("CREATE TABLE odd (id INTEGER PRIMARY KEY, n TEXT); INSERT INTO odd VALUES (1, 'x')");
  db.rename_as_before("odd", "__temp_2024_archive");
  // Opens twice, so the table has to survive an open that follows another one, not just the first
  // after the rename.
  for (int open = 0; open < 2; ++open) {
    db.reopen();
    auto rows = db.conn->query("SELECT n FROM __temp_2024_archive");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][0].to_display(), "x");
  }
  // A TEMP table's own definition says so: it goes with its connection.
  ASSERT_EQ(db.run("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)"), "ok");
  // Drops the connection that made the TEMP table, so the lookup below comes from a new one and
  // finds no such table.
  db.reopen();
  EXPECT_EQ(db.run("SELECT * FROM scratch"), "table 'scratch' not found");
}

}  // namespace
}  // namespace orvanta::cli
