// Compiled UPDATE and DELETE plans: which statements their fast programs take,
// agreement with the row-by-row general road over seeded statements in every
// transaction form, and the edge cases of the key and range writers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "general_road.h"
#include "sql/frontend/statement.h"
#include "sql/session/compiled_plan.h"
#include "sql/session/executors.h"
#include "sql/write/update_fast_path.h"
#include "sql_e2e_support.h"
#include "txn/integrity_issue.h"
#include "txn/txn_manager.h"

// A namespace of its own: the unity batch shares the test namespace with the
// compiled SELECT suite.
namespace orvanta::sql::session::test::compiled_dml {
namespace {

// The general UPDATE and DELETE executors refuse: whatever still succeeds
// was served by a fast program.
Result<ExecutionResult, SqlError> refuse_dml(WriteTxn& txn, Session& session, const frontend::Statement& stmt) {
  // Only the statement kind is looked at, never the table or the WHERE clause, so a refusal tells
  // that the statement reached this hook and nothing about why no fast program took it.
  if (stmt.kind() == frontend::StatementKind::Update || stmt.kind() == frontend::StatementKind::Delete) {
    return std::unexpected(SqlError::Unsupported{"general road"});
  }
  // Other kinds of write go on to the default executor, so a connection with this hook can still
  // run the INSERT and DDL statements a test needs.
  return default_executors().other_write(txn, session, stmt);
}

// The default executors with the write hook alone replaced. The static is built on the first call
// and lives until the program ends, so the returned reference stays valid for as long as a
// connection may use it.
const Executors& fast_only() {
  static const Executors executors = [] {
    Executors e = default_executors();
    e.other_write = refuse_dml;
    return e;
  }();
  return executors;
}

// Counts the compilations of the default compiler.
int compilations = 0;
// Stands in for the compile hook and passes the default compiler's result on unchanged. The count
// goes up before the call, so a compilation counts whatever the compiler returns for the
// statement.
SharedPlan counted_plan(Session& session, const frontend::Statement& stmt) {
  ++compilations;
  return default_executors().compile_fast_path_plan(session, stmt);
}

// Differs from the default executors in the compile hook alone, so statements run as they do by
// default and the counter is the one thing added.
const Executors& counting() {
  static const Executors executors = [] {
    Executors e = default_executors();
    e.compile_fast_path_plan = counted_plan;
    return e;
  }();
  return executors;
}

// The message after EXPECT_TRUE is evaluated only when the check fails, which is the one case in
// which error() may be called. The connection is moved out, leaving the local result as an empty
// shell.
Connection open_with(const std::shared_ptr<DatabaseCore>& db, const Executors& executors) {
  auto connection = Connection::open(db, executors);
  EXPECT_TRUE(connection) << connection.error().message();
  return std::move(*connection);
}

// "n rows", the columns and rows of a result, or the error message.
std::string render(Result<ExecutionResult, SqlError> result) {
  // Errors come first because the result may be read only on success. Failures thus become plain
  // text, so two roads agree on an error when their messages match word for word.
  if (!result) return result.error().message();
  if (const auto* count = result->as_rows_affected()) return std::to_string(count->count) + " rows";
  // Neither a row count nor a query result, as for BEGIN or COMMIT, prints as "ok".
  const QueryResult* rows = result->as_query();
  if (rows == nullptr) return "ok";
  std::string text;
  // Each column name ends in a comma, and the arrow follows even when no row does. A RETURNING
  // that matches nothing gives "id,v,n,r,s, ->", which cannot be confused with "0 rows" or "ok".
  for (const std::string& column : rows->columns) text += column + ",";
  text += " ->";
  for (const Row& row : rows->rows) text += " [" + row_text(row) + "]";
  return text;
}

// A statement with its bound values; params[0] is $1, params[1] is $2 and so on.
struct Dml {
  std::string sql;
  std::vector<Value> params;
};

// The tables differ in what a write has to maintain. t has no index, w a TEXT key, g a stored
// generated column and x one plain index. e adds unique, partial and expression indexes to a
// three-column key, while the indexes of l and k hold key columns alone. parent and child are tied
// by a cascading foreign key. An index added here must also be listed in committed_state, or its
// entries are not compared.
constexpr const char* kSchema = R"(
  CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, n INTEGER NOT NULL, r REAL, s TEXT);
  CREATE TABLE w (k TEXT PRIMARY KEY, v INTEGER, b TEXT);
  CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, d INTEGER GENERATED ALWAYS AS (a * 2) STORED);
  CREATE TABLE x (id INTEGER PRIMARY KEY, v INTEGER, s TEXT);
  CREATE INDEX x_v ON x (v);
  CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w REAL, PRIMARY KEY (src, dst, kind));
  CREATE INDEX e_dst ON e (dst);
  CREATE UNIQUE INDEX e_w ON e (w, src);
  CREATE INDEX e_far ON e (kind) WHERE dst > 20;
  CREATE INDEX e_sum ON e ((src + dst));
  CREATE TABLE l (src INTEGER, dst INTEGER, PRIMARY KEY (src, dst));
  CREATE INDEX l_dst ON l (dst);
  CREATE TABLE k (a INTEGER, b INTEGER, c INTEGER, PRIMARY KEY (a, b, c));
  CREATE INDEX k_cb ON k (c, b);
  CREATE INDEX k_b ON k (b);
  CREATE TABLE parent (id INTEGER PRIMARY KEY, v INTEGER);
  CREATE TABLE child (id INTEGER PRIMARY KEY, p INTEGER REFERENCES parent (id) ON DELETE CASCADE);
  CREATE VIEW tv AS SELECT id, v FROM t;
)";

// Builds one script from fixed formulas with no randomness, so databases seeded with it start out
// equal. The expected counts and rows of the first test are worked out from these formulas;
// changing one means working them out again.
std::string seed_rows() {
  std::string sql;
  std::string t = "INSERT INTO t VALUES ";
  std::string x = "INSERT INTO x VALUES ";
  std::string g = "INSERT INTO g (id, a) VALUES ";
  for (int i = 1; i <= 60; ++i) {
    const std::string id = std::to_string(i);
    // Every ninth v is NULL, the others rise by 3: row 23 holds 23 * 3 - 40 = 29. The first row
    // above 130 is 57 with 131, so v > 130 finds rows 57 to 60.
    const std::string v = i % 9 == 0 ? "NULL" : std::to_string(i * 3 - 40);
    // Row 7 holds the largest 64-bit integer, so n + 1 overflows there, while the other rows stay
    // between 0 and 10.
    const std::string n = i == 7 ? "9223372036854775807" : std::to_string(i % 11);
    t += (i > 1 ? ", (" : "(") + id + ", " + v + ", " + n + ", " + std::to_string(i) + ".25, " +
         (i % 4 == 0 ? "NULL" : "'s" + id + "'") + ")";
    x += (i > 1 ? ", (" : "(") + id + ", " + v + ", 'x" + id + "')";
    // d is left out of the column list because it is generated from a.
    g += (i > 1 ? ", (" : "(") + id + ", " + std::to_string(i * 5) + ")";
  }
  std::string e = "INSERT INTO e VALUES ";
  for (int src = 1; src <= 12; ++src) {
    for (int d = 1; d <= 4; ++d) {
      // The four targets of a source lie 5 apart modulo 30, so they differ and the key (src, dst,
      // kind) stays unique. Source 3 gives 26, 1, 6 and 11: deleting (3, 1) finds a row and (3, 2)
      // none.
      const int dst = (src * 7 + d * 5) % 30;
      // The sum src + d is 2 for the first row alone, which therefore gets no leading comma. Odd d
      // are similar_to and even d causes, two of each per source. w is src * 10 + d and a half,
      // different in each row, as the unique index on (w, src) needs.
      e += (src + d > 2 ? ", (" : "(") + std::to_string(src) + ", " + std::to_string(dst) + ", '" +
           (d % 2 ? "similar_to" : "causes") + "', " + std::to_string(src * 10 + d) + ".5)";
    }
  }
  // k: each a with keys b, c crossing so that c, b order differs from key order.
  std::string k = "INSERT INTO k VALUES ";
  // For a = 1, b = 1 the stored c runs 11, 18, 2, so insertion order is not key order. Subtracting
  // 4 lets c go down to -4, which brings negative integers into the keys and the index entries.
  for (int a = 1; a <= 8; ++a) {
    for (int b = 1; b <= 4; ++b) {
      for (int c = 1; c <= 3; ++c) {
        k += (a + b + c > 3 ? ", (" : "(") + std::to_string(a) + ", " + std::to_string(b) + ", " +
             std::to_string((a * 5 + b * 3 + c * 7) % 23 - 4) + ")";
      }
    }
  }
  sql += k + ";\n";
  // The ledger holds some of e's pairs, some pairs e lacks, and none for
  // sources above 9.
  std::string l = "INSERT INTO l VALUES ";
  // The first four targets repeat the formula used for e, so those pairs exist in both tables. The
  // fifth is 40 + src, beyond the largest dst of e, 29. Source 6 gives 17, 22, 27, 2 and 46.
  for (int src = 1; src <= 9; ++src) {
    for (int d = 1; d <= 5; ++d) {
      const int dst = d == 5 ? 40 + src : (src * 7 + d * 5) % 30;
      l += (src + d > 2 ? ", (" : "(") + std::to_string(src) + ", " + std::to_string(dst) + ")";
    }
  }
  // child refers to parent, so the parent rows are inserted before the child rows below.
  sql += t + ";" + x + ";" + g + ";" + e + ";" + l + ";";
  sql += "INSERT INTO w VALUES ('a', 1, 'p'), ('b', NULL, 'q'), ('c', 3, NULL), ('d', 4, 'r');";
  sql += "INSERT INTO parent VALUES (1, 1), (2, 2), (3, 3);";
  sql += "INSERT INTO child VALUES (1, 1), (2, 1), (3, 2);";
  return sql;
}

// The committed rows, their stored bytes and the index entries of every
// table, for the comparison of the two databases.
std::string committed_state(DatabaseCore& db, const Connection& connection) {
  // Goes past the query results to the stored trees, so two databases with equal rows but
  // different encodings or leftover index entries still give different texts. Callers use it when
  // no transaction is open.
  std::string text;
  for (const char* table : {"t", "w", "g", "x", "e", "l", "k", "parent", "child"}) {
    text += std::string(table) + ":";
    for (const RowText& row : stored_rows(db, connection, table)) text += " [" + row + "]";
    text += "\n" + tree_bytes(db, table) + "\n";
  }
  // A tree is named from its table and its index: x_v on x is __idx_x_x_v, e_dst on e is
  // __idx_e_e_dst.
  for (const char* tree :
       {"__idx_x_x_v", "__idx_e_e_dst", "__idx_e_e_w", "__idx_e_e_far", "__idx_e_e_sum", "__idx_l_l_dst",
        "__idx_k_k_cb", "__idx_k_k_b"}) {
    // A missing count prints as "none", so it does not compare equal to a tree with 0 entries.
    const std::optional<std::size_t> count = tree_entries(db, tree);
    text += std::string(tree) + " " + (count ? std::to_string(*count) : "none") + "\n";
    text += tree_bytes(db, tree) + "\n";
  }
  return text;
}

// Loads the tables through an ordinary connection, then sends each statement through one that
// refuses the general road. A row count or a result proves a fast program ran; the refusal text
// proves none did.
TEST(CompiledDmlRoads, FastProgramsTakeKeyAndRangeShapesOnly) {
  const auto db = memory_db();
  Connection setup = connect(db);
  ScriptOutcome created = setup.execute_script(std::string(kSchema) + seed_rows());
  ASSERT_FALSE(created.error) << created.error->message();
  Connection probe = open_with(db, fast_only());
  // The text of the refusal as render prints it, with the prefix of the Unsupported error. An
  // unknown table also ends here, so reporting it is left to the general executors.
  const std::string general = "unsupported: general road";
  // The cases share one database and run in order, so later counts depend on earlier deletes. Row
  // 60 of t goes once and is then not found. For x, source 8 of the ledger names 1, 6, 11, 16 and
  // 48, but row 1 is already deleted, which leaves 4 rows. Moving or adding a delete can change
  // the counts below it.
  const std::vector<std::tuple<const char*, std::vector<Value>, std::string>> cases = {
      {"UPDATE t SET v = v + 1 WHERE id = 1", {}, "1 rows"},
      {"UPDATE t SET v = v - $2 WHERE $1 = id", {Value::integer(2), Value::integer(5)}, "1 rows"},
      {"UPDATE t SET v = $2, s = 'k' WHERE id = $1 RETURNING id, v AS value, *",
       {Value::integer(3), Value::integer(8)}, "id,value,id,v,n,r,s, -> [3|8|3|8|3|3.25|k]"},
      {"UPDATE t SET v = 1 WHERE id = $1 RETURNING *", {Value::integer(99)}, "id,v,n,r,s, ->"},
      {"UPDATE t SET n = n + 1 WHERE id > 10 AND id <= 13", {}, "3 rows"},
      {"UPDATE t SET v = 0 WHERE id BETWEEN $1 AND $2", {Value::integer(20), Value::integer(22)}, "3 rows"},
      {"UPDATE t SET r = r * 2 WHERE v > 130", {}, "4 rows"},
      {"UPDATE t SET v = 1 WHERE id = 'x'", {}, "0 rows"},
      {"UPDATE t SET v = v + 1 WHERE id = 2.0", {}, "1 rows"},
      {"UPDATE w SET v = v * 2 WHERE k = $1", {Value::text("c")}, "1 rows"},
      {"UPDATE g SET a = a + 1 WHERE id = 4", {}, "1 rows"},
      {"DELETE FROM t WHERE id = $1", {Value::integer(60)}, "1 rows"},
      {"DELETE FROM t WHERE id = 60", {}, "0 rows"},
      {"DELETE FROM t WHERE id = $1 RETURNING s, id", {Value::integer(59)}, "s,id, -> [s59|59]"},
      {"DELETE FROM t WHERE id > 50 AND id <= 54", {}, "4 rows"},
      {"DELETE FROM w WHERE k = 'd'", {}, "1 rows"},
      // What the programs leave to the general executors.
      {"DELETE FROM child WHERE id = 3", {}, "1 rows"},
      {"UPDATE t SET v = 1 WHERE id > 1 RETURNING id", {}, general},
      {"UPDATE t SET v = 1 WHERE id = 1 RETURNING v + 1", {}, general},
      {"UPDATE t SET id = 100 WHERE id = 1", {}, general},
      {"UPDATE t SET v = (SELECT 1) WHERE id = 1", {}, general},
      {"UPDATE t SET v = 1 WHERE id IN (SELECT id FROM x)", {}, general},
      {"UPDATE x SET s = 'y' WHERE id = 1", {}, general},
      {"UPDATE child SET p = 2 WHERE id = 1", {}, general},
      {"UPDATE tv SET v = 1 WHERE id = 1", {}, general},
      {"UPDATE missing SET v = 1 WHERE id = 1", {}, general},
      {"DELETE FROM t WHERE id > 40 RETURNING id", {}, general},
      {"DELETE FROM t WHERE id = 1 OR id = 2", {}, general},
      {"DELETE FROM t WHERE id = $1", {Value::text("1")}, general},
      {"DELETE FROM t", {}, general},
      {"DELETE FROM x WHERE id = 1", {}, "1 rows"},
      {"DELETE FROM x WHERE id > 1 AND id <= 3", {}, "2 rows"},
      {"DELETE FROM e WHERE src = $1", {Value::integer(2)}, "4 rows"},
      {"DELETE FROM e WHERE src = 3 AND dst = 1", {}, "1 rows"},
      {"DELETE FROM e WHERE src = 3 AND dst = 2", {}, "0 rows"},
      {"DELETE FROM e WHERE src = 4 AND kind = 'causes'", {}, general},
      {"DELETE FROM e WHERE src = 1.0", {}, general},
      {"DELETE FROM parent WHERE id = 3", {}, general},
      {"DELETE FROM tv WHERE id = 1", {}, general},
      // The whole key by equalities and one IN over an uncorrelated SELECT;
      // of e's rows from source 5, (5, 10) and (5, 20) are similar_to and in
      // the ledger; of t's v, row 18's is NULL and row 23's 29.
      {"DELETE FROM e WHERE src = $1 AND kind = 'similar_to' AND dst IN (SELECT dst FROM l WHERE src = $1)",
       {Value::integer(5)}, "2 rows"},
      {"DELETE FROM e WHERE src = $1 AND kind = 'similar_to' AND dst IN (SELECT dst FROM l WHERE src = $1)",
       {Value::integer(5)}, "0 rows"},
      {"DELETE FROM e WHERE dst IN (SELECT dst FROM l WHERE src = 6 AND dst < 40) AND kind = 'causes' AND 6 = src",
       {}, "2 rows"},
      {"DELETE FROM l WHERE src = 7 AND dst IN (SELECT v FROM t WHERE id = 18 OR id = 23)", {}, "1 rows"},
      {"DELETE FROM x WHERE id IN (SELECT dst FROM l WHERE src = 8)", {}, "4 rows"},
      {"DELETE FROM e WHERE src = 9 AND kind = 'causes' AND dst IN (SELECT dst FROM l WHERE l.src = e.src)", {},
       general},
      {"DELETE FROM e WHERE src = 9 AND kind = 'causes' AND dst IN (SELECT dst FROM l WHERE src = 9 AND dst < w)",
       {}, general},
      {"DELETE FROM e WHERE src = 9 AND kind = 'causes' AND dst NOT IN (SELECT dst FROM l WHERE src = 9)", {},
       general},
      {"DELETE FROM e WHERE src = 9 AND dst IN (SELECT dst FROM l WHERE src = 9)", {}, general},
      {"DELETE FROM e WHERE src = 9 AND kind = 'causes' AND dst IN (SELECT r FROM t WHERE id = 2)", {}, general},
      {"DELETE FROM e WHERE src = 9 AND kind = 'causes' AND dst IN (SELECT dst FROM l WHERE src = 9) RETURNING *",
       {}, general},
  };
  for (const auto& [sql, params, expected] : cases) {
    EXPECT_EQ(render(probe.execute_params(sql, params)), expected) << sql;
  }
  // A TEMP table is reached through the session's own name.
  ScriptOutcome temp = probe.execute_script("CREATE TEMP TABLE tmp (id INTEGER PRIMARY KEY, v INTEGER);"
                                            "INSERT INTO tmp VALUES (1, 1), (2, 2)");
  ASSERT_FALSE(temp.error) << temp.error->message();
  // Row 1 goes from 1 to 2 and row 2 is returned as it was before its deletion, so the final
  // SELECT shows the one row [1|2].
  EXPECT_EQ(render(probe.execute("UPDATE tmp SET v = v + 1 WHERE id = 1")), "1 rows");
  EXPECT_EQ(render(probe.execute("DELETE FROM tmp WHERE id = 2 RETURNING *")), "id,v, -> [2|2]");
  EXPECT_EQ(render(probe.execute("SELECT * FROM tmp")), "id,v, -> [1|2]");
}

// A plan is made once per statement text and catalog generation, whatever
// the rows its runs change, and again after DDL.
TEST(CompiledDmlRoads, PlansAreCompiledOncePerCatalogGeneration) {
  const auto db = memory_db();
  Connection connection = open_with(db, counting());
  ScriptOutcome created = connection.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);"
                                                    "INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)");
  ASSERT_FALSE(created.error) << created.error->message();
  // The counter is a global that the setup statements have already raised, so it is set back
  // before the part that is measured.
  compilations = 0;
  // One text with different parameters: the values must not lead to another compilation.
  const char* update = "UPDATE t SET v = v + 1 WHERE id = $1";
  const char* remove = "DELETE FROM t WHERE id > $1 AND id <= $2";
  const auto run = [&](const char* sql, std::vector<Value> params) {
    return render(connection.execute_params(sql, params));
  };
  EXPECT_EQ(run("BEGIN", {}), "ok");
  for (std::int64_t id = 1; id <= 3; ++id) EXPECT_EQ(run(update, {Value::integer(id)}), "1 rows");
  EXPECT_EQ(run("COMMIT", {}), "ok");
  // The same UPDATE now runs outside a transaction, each time after a commit that changed rows,
  // and still uses the plan made inside the transaction.
  for (std::int64_t id = 1; id <= 3; ++id) EXPECT_EQ(run(update, {Value::integer(id)}), "1 rows");
  EXPECT_EQ(compilations, 3);  // the UPDATE, BEGIN and COMMIT
  // The new column changes the catalog, so the UPDATE plan made before it may not be used again.
  EXPECT_EQ(run("ALTER TABLE t ADD COLUMN w INTEGER", {}), "ok");
  EXPECT_EQ(run(update, {Value::integer(1)}), "1 rows");
  EXPECT_EQ(run(remove, {Value::integer(1), Value::integer(2)}), "1 rows");
  EXPECT_EQ(run(remove, {Value::integer(2), Value::integer(5)}), "1 rows");
  // Three more than before: the ALTER TABLE, the UPDATE made anew and the first run of the DELETE.
  // The second DELETE, with other bounds, adds none.
  EXPECT_EQ(compilations, 6);
  // Row 1 was raised three times before the ALTER and at this point once more in place of none: 1
  // + 1 + 1 + 1 = 4. The two ranges (1, 2] and (2, 5] removed rows 2 and 3.
  EXPECT_EQ(render(connection.execute("SELECT * FROM t")), "id,v,w, -> [1|4|NULL]");
}

// The fast connection serves what the programs take; the general one runs
// the row-by-row executors (the single-pass UPDATE switched off too), so a
// shared helper cannot hide a fault from the comparison.
class CompiledDmlDifferential : public ::testing::Test {
 protected:
  // Both databases get the same script, each through its own connection, so their stored bytes can
  // be compared and not just their rows.
  CompiledDmlDifferential()
      : fast_db_(memory_db()), general_db_(memory_db()), fast_(connect(fast_db_)),
        general_(open_with(general_db_, general_road_executors())) {
    for (Connection* c : {&fast_, &general_}) {
      ScriptOutcome created = c->execute_script(std::string(kSchema) + seed_rows());
      EXPECT_FALSE(created.error) << created.error->message();
    }
  }

  std::string on_general(const Dml& dml) {
    // The guard needs a name: an unnamed temporary would end with its own statement, before the
    // execution on the next line. It ends with this method, so the fast connection does not run
    // under it.
    const write::SinglePassOff off;
    return render(general_.execute_params(dml.sql, dml.params));
  }

  // Runs the statement on both sides, then reads the tables back through the same two connections,
  // so changes not yet committed are compared as well. Both sides must take each statement, BEGIN
  // and ROLLBACK TO included, or their transaction states drift apart.
  void expect_same(const Dml& dml, const std::string& stage) {
    const std::string fast = render(fast_.execute_params(dml.sql, dml.params));
    EXPECT_EQ(fast, on_general(dml)) << stage << ": " << dml.sql;
    // All tables are read, not just the one written, which catches cascades and stray writes and
    // ties a difference to the statement that made it.
    for (const char* table : {"t", "w", "g", "x", "e", "l", "k", "parent", "child"}) {
      const Dml all{std::string("SELECT * FROM ") + table, {}};
      EXPECT_EQ(render(fast_.execute_params(all.sql, {})), on_general(all)) << stage << " after " << dml.sql;
    }
  }

  void expect_same_committed(const std::string& stage) {
    EXPECT_EQ(committed_state(*fast_db_, fast_), committed_state(*general_db_, general_)) << stage;
  }

  // Members are initialized in the order of declaration, so the databases must stay above the
  // connections opened on them.
  std::shared_ptr<DatabaseCore> fast_db_;
  std::shared_ptr<DatabaseCore> general_db_;
  Connection fast_;
  Connection general_;
};

Value param_of(std::mt19937& rng) {
  // Five of twelve draws are awkward values: NULL, a fraction, digits as TEXT, an integer whose
  // double no longer fits 64 bits, and a key of w. The others are integers from -2 to 61, which
  // reach just past both ends of the ids 1 to 60.
  switch (rng() % 12) {
    case 0: return Value();
    case 1: return Value::real(static_cast<double>(rng() % 60) + 0.5);
    case 2: return Value::text(std::to_string(rng() % 60));
    case 3: return Value::integer(4611686018427387904);
    case 4: return Value::text(rng() % 2 ? "a" : "c");
    // The cast comes before the subtraction because the generator returns unsigned numbers, for
    // which 0 - 2 would wrap around.
    default: return Value::integer(static_cast<std::int64_t>(rng() % 64) - 2);
  }
}

// A key range of a few rows: the upper bound a little above the lower.
void narrow_range(std::vector<Value>& params, std::mt19937& rng) {
  // Bounds whose first value is NULL, text, a fraction or the huge integer are left as drawn, so
  // ranges with mixed types still occur.
  if (params.size() == 2 && params[0].is(TypeTag::Integer) && params[0].as_integer() < 100) {
    // Adds -1 to 7 to the lower bound. From 10 the upper bound is 9 to 17, and 9 gives an empty
    // range.
    params[1] = Value::integer(params[0].as_integer() + static_cast<std::int64_t>(rng() % 9) - 1);
  }
}

std::vector<Dml> seeded_statements() {
  // The number is how many parameters the text uses and must match its highest $n, or execution
  // fails on the parameter count and tests nothing else. The INSERT shapes put rows back that the
  // deletes take away; the one for t is listed twice and so is drawn twice as often.
  const std::vector<std::pair<const char*, int>> shapes = {
      {"UPDATE t SET v = v + 1 WHERE id = $1", 1},
      {"UPDATE t SET v = 7 - v WHERE id = $1", 1},
      {"UPDATE t SET n = n - 3 WHERE id = $1", 1},
      {"UPDATE t SET n = 3 * n WHERE id = $1", 1},
      {"UPDATE t SET v = $2 WHERE id = $1", 2},
      {"UPDATE t SET n = $2 + n WHERE id = $1", 2},
      {"UPDATE t SET v = v - $2 WHERE id = $1", 2},
      {"UPDATE t SET n = n * $2 WHERE id = $1", 2},
      {"UPDATE t SET v = n, n = v WHERE id = $1", 1},
      {"UPDATE t SET s = s || 'z', r = r + v WHERE id = $1", 1},
      {"UPDATE t SET v = v + 1 WHERE id = $1 RETURNING *", 1},
      {"UPDATE t SET n = n + 1, s = 'r' WHERE id = $1 RETURNING s, n AS m", 1},
      {"UPDATE t SET n = n + 1 WHERE id > $1 AND id <= $2", 2},
      {"UPDATE t SET v = v * 2 WHERE id >= $1 AND id < $2", 2},
      {"UPDATE t SET s = 'long' || s WHERE id BETWEEN $1 AND $2", 2},
      {"UPDATE t SET r = 1.5 WHERE v > $1", 1},
      {"UPDATE w SET v = v + 1 WHERE k = $1", 1},
      {"UPDATE w SET b = b || 'y', v = $2 WHERE k = $1 RETURNING k, b", 2},
      {"UPDATE g SET a = a + $2 WHERE id = $1", 2},
      {"UPDATE g SET a = a * 3 WHERE id > $1 AND id < $2", 2},
      {"DELETE FROM t WHERE id = $1", 1},
      {"DELETE FROM t WHERE id = $1 RETURNING *", 1},
      {"DELETE FROM t WHERE id > $1 AND id <= $2", 2},
      {"DELETE FROM t WHERE id >= $1 AND id < $2 RETURNING id", 2},
      {"DELETE FROM w WHERE k = $1 RETURNING v", 1},
      {"DELETE FROM g WHERE id < $1", 1},
      {"DELETE FROM x WHERE id = $1", 1},
      {"DELETE FROM x WHERE id > $1 AND id <= $2", 2},
      {"DELETE FROM x WHERE id = $1 RETURNING v, s", 1},
      {"DELETE FROM e WHERE src = $1", 1},
      {"DELETE FROM e WHERE src = $1 AND dst = $2", 2},
      {"DELETE FROM e WHERE dst = $2 AND $1 = src", 2},
      {"DELETE FROM e WHERE src = $1 AND dst = $2 AND kind = 'similar_to'", 2},
      {"DELETE FROM e WHERE dst = $1", 1},
      {"DELETE FROM e WHERE src = $1 AND kind = 'similar_to' AND dst IN (SELECT dst FROM l WHERE src = $1)", 1},
      {"DELETE FROM e WHERE kind = $2 AND src = $1 AND dst IN (SELECT dst FROM l WHERE src = $3)", 3},
      {"DELETE FROM e WHERE src = $1 AND kind = 'causes' AND dst IN (SELECT v FROM t WHERE n = $2)", 2},
      {"DELETE FROM e WHERE src = $1 AND kind = 'causes' AND dst IN (SELECT r FROM t WHERE id < $2)", 2},
      {"DELETE FROM e WHERE src = $1 AND kind = 'similar_to' AND dst IN (SELECT s FROM t WHERE id < $2)", 2},
      {"DELETE FROM e WHERE src = $1 AND kind = 'similar_to' AND dst IN (SELECT dst FROM e WHERE src = $2)", 2},
      {"DELETE FROM e WHERE src = $1 AND kind = 'causes' AND dst IN (SELECT dst FROM l WHERE l.src = e.src)", 1},
      {"DELETE FROM e WHERE src = $1 AND kind = 'causes' AND dst NOT IN (SELECT dst FROM l WHERE src = $1)", 1},
      {"DELETE FROM l WHERE src = $1 AND dst IN (SELECT dst FROM e WHERE src = $1 AND kind = 'causes')", 1},
      {"DELETE FROM l WHERE dst IN (SELECT v FROM x WHERE id < $2) AND src = $1", 2},
      {"DELETE FROM x WHERE id IN (SELECT dst FROM l WHERE src = $1)", 1},
      {"INSERT INTO l VALUES ($1, $2)", 2},
      {"INSERT INTO e VALUES ($1, $2, 'similar_to', 0.25)", 2},
      {"INSERT INTO x VALUES ($1, $2, 'again')", 2},
      {"DELETE FROM child WHERE id = $1", 1},
      {"INSERT INTO child VALUES ($1, 3)", 1},
      {"INSERT INTO t VALUES ($1, $2, 4, 0.5, 'new')", 2},
      {"INSERT INTO t VALUES ($1, $2, 4, 0.5, 'new')", 2},
  };
  std::vector<Dml> out;
  // The seed is fixed and the draws use plain remainders instead of a library distribution, so the
  // same statements come out on each run and platform. Adding, removing or moving a shape changes
  // the whole sequence.
  std::mt19937 rng(65);
  for (int i = 0; i < 260; ++i) {
    const auto& [sql, count] = shapes[rng() % shapes.size()];
    Dml dml{sql, {}};
    for (int n = 0; n < count; ++n) dml.params.push_back(param_of(rng));
    // Picks out the shapes with two bounds on id; independent random bounds would often span much
    // of the table and empty it early.
    if (dml.sql.find(" AND id ") != std::string::npos || dml.sql.find("BETWEEN") != std::string::npos) {
      narrow_range(dml.params, rng);
    }
    out.push_back(std::move(dml));
  }
  // These run after the random statements, on whatever rows those have left, so they carry no
  // expected results: both roads just have to agree, on errors such as an unknown column too.
  for (const char* sql : {
           "UPDATE t SET n = n + 1 WHERE id = 7",
           "UPDATE t SET n = NULL WHERE id = 2",
           "UPDATE t SET v = NULL + 1 WHERE id = 3",
           "UPDATE t SET v = v + 1 WHERE id = 9",
           // Several INTEGER cells patched together: a NULL or overflowing one
           // in any place decides for the whole row.
           "UPDATE t SET v = v + 1, n = n + 1 WHERE id = 7",
           "UPDATE t SET n = n * 2, v = v - 1 WHERE id = 18",
           "UPDATE t SET v = 2 * v, n = 4 WHERE id >= 8 AND id < 12",
           "UPDATE t SET n = n - 1, v = 5 WHERE id = 27",
           "UPDATE t SET v = v + 1 WHERE id = 2.5",
           "UPDATE t SET v = 1 WHERE id > 5 AND id > 'a'",
           "UPDATE t SET v = v + 1 WHERE id = 1 AND v > 100",
           "UPDATE t SET nope = 1 WHERE id = 1",
           "UPDATE t SET v = nope WHERE id = 1",
           "UPDATE g SET d = 1 WHERE id = 1",
           "DELETE FROM t WHERE id = 8.0",
           "DELETE FROM t WHERE 3 < id AND id <= 5 RETURNING *",
           "DELETE FROM parent WHERE id = 1",
           "DELETE FROM e WHERE src = 5 AND dst = 20",
           "DELETE FROM e WHERE src = '6'",
           "DELETE FROM e WHERE src = 7 AND src = 8",
           "DELETE FROM e WHERE src = 9 AND kind = 'causes'",
           "DELETE FROM missing WHERE id = 1",
           // Key IN subquery deletes that find rows, over indexed tables too.
           "DELETE FROM l WHERE src = 3 AND dst IN (SELECT dst FROM e WHERE src = 3)",
           "DELETE FROM x WHERE id IN (SELECT dst FROM l WHERE src = 4)",
           "DELETE FROM e WHERE src = 4 AND kind = 'similar_to' AND dst IN (SELECT dst FROM l WHERE src = 4)",
           "DELETE FROM e WHERE src = 8 AND kind = 'causes' AND dst IN (SELECT dst FROM e WHERE src = 8)",
           "DELETE FROM l WHERE dst IN (SELECT v FROM x WHERE id < 40) AND src = 5",
           "DELETE FROM l WHERE src = 6 AND dst IN (SELECT v FROM t WHERE id > 10 AND id < 30)",
           // Ledger rows of one source leave their one index in one pass
           // (entries ascend as the rows do); rows of several sources, whose
           // entries do not ascend, leave it row by row.
           "DELETE FROM l WHERE src = 7",
           "DELETE FROM l WHERE src >= 1 AND src < 3",
           "DELETE FROM x WHERE id > 16 AND id <= 30",
           // Indexes made of key columns alone take their entries from the
           // row keys: two indexes row by row, one in a pass when ascending.
           "DELETE FROM k WHERE a = 2",
           "INSERT INTO k VALUES (9, 9223372036854775807, -9223372036854775808), (9, -1, 0), (9, 0, 300)",
           "DELETE FROM k WHERE a = 9",
           "DELETE FROM k WHERE a = 3 AND b = 1",
           "DELETE FROM k WHERE a >= 4 AND a < 6",
           "DELETE FROM l WHERE src = 8 AND dst IN (SELECT c FROM k WHERE a = 7)",
           "DELETE FROM l WHERE src > 5 AND src <= 7",
       }) {
    out.push_back(Dml{sql, {}});
  }
  return out;
}

TEST_F(CompiledDmlDifferential, AgreesInAutocommitAndAcrossSavepoints) {
  const std::vector<Dml> statements = seeded_statements();
  // A separate generator decides how transactions end, so the statements themselves do not depend
  // on it.
  std::mt19937 rng(7);
  std::size_t next = 0;
  int round = 0;
  while (next < statements.size()) {
    const std::string stage = "round " + std::to_string(round);
    // Of three rounds one is autocommit and two are transactions: 0, 3, 6 and so on run without
    // BEGIN. The stage name is made before the increment and carries the same number.
    switch (round++ % 3) {
      case 0:  // autocommit
        for (int i = 0; i < 8 && next < statements.size(); ++i) {
          expect_same(statements[next++], stage);
          // In autocommit each statement is its own commit, so the stored bytes are compared after
          // each one instead of once per round.
          expect_same_committed(stage);
        }
        break;
      default: {  // BEGIN, work, SAVEPOINT, work, ROLLBACK TO or RELEASE, COMMIT or ROLLBACK
        expect_same(Dml{"BEGIN", {}}, stage);
        for (int i = 0; i < 4 && next < statements.size(); ++i) expect_same(statements[next++], stage);
        expect_same(Dml{"SAVEPOINT s", {}}, stage);
        for (int i = 0; i < 4 && next < statements.size(); ++i) expect_same(statements[next++], stage);
        // One draw in three releases the savepoint; the others roll back to it, undoing up to four
        // statements while those before the savepoint stay.
        expect_same(Dml{rng() % 3 == 0 ? "RELEASE s" : "ROLLBACK TO s", {}}, stage);
        // Runs one statement after the savepoint has ended or been rolled back to, without
        // advancing next, so it comes again in the next round. The remainder wraps to the first
        // statement when the list is used up.
        expect_same(statements[next % statements.size()], stage);
        // About one transaction in four is rolled back as a whole; the stored state must then
        // agree just as after a commit.
        expect_same(Dml{rng() % 4 == 0 ? "ROLLBACK" : "COMMIT", {}}, stage);
        expect_same_committed(stage);
      }
    }
  }
  for (DatabaseCore* db : {fast_db_.get(), general_db_.get()}) {
    // Equal states could still be equally damaged, so both databases are also checked on their
    // own.
    auto report = db->txn_manager().check_integrity();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->issues.empty());
  }
}

class CompiledDmlCases : public SqlE2e {
 protected:
  // Renders with the same function as the other tests, so results with columns appear as "id,x,
  // ->" here too.
  std::string exec_params(std::string_view sql, std::vector<Value> params) {
    return render(connection_.execute_params(sql, params));
  }
};

TEST_F(CompiledDmlCases, UpdateByKeyAndRange) {
  // n holds the three cases of the arithmetic: NULL in row 1, the largest integer in row 2 and, in
  // row 3, a value whose double is one past the largest.
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, n INTEGER, c INTEGER NOT NULL);"
      "INSERT INTO t VALUES (1, 10, 20, NULL, 1), (2, 30, 40, 9223372036854775807, 2),"
      " (3, 5, 6, 4611686018427387904, 3)");
  // Order matters, as each case works on what the earlier ones left. The swap reads both columns
  // from the old row, giving 20 and 10. NULL + 1 stays NULL but still counts as a changed row. A
  // failed statement must leave its row as it was.
  const std::vector<SqlCase> cases = {
      {"UPDATE t SET a = b, b = a WHERE id = 1", "1 rows"},
      {"UPDATE t SET n = n + 1 WHERE id = 1", "1 rows"},
      {"UPDATE t SET n = n + 1 WHERE id = 2", "integer overflow"},
      {"UPDATE t SET n = 2 * n WHERE id = 3", "integer overflow"},
      {"UPDATE t SET n = n - 1 WHERE id > 1 AND id <= 2", "1 rows"},
      {"UPDATE t SET c = NULL WHERE id = 1", "NOT NULL constraint failed: c"},
      {"UPDATE t SET c = c + 1 WHERE id = 7", "0 rows"},
      {"UPDATE t SET c = c + 1 WHERE id >= 2 AND id < 9", "2 rows"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  // Row 2 lost 1 from n after its failed increment, and c rose by 1 in rows 2 and 3 alone, the
  // range that ends at 9 reaching past the last row.
  EXPECT_EQ(rows("SELECT * FROM t"),
            "1|20|10|NULL|1, 2|30|40|9223372036854775806|3, 3|5|6|4611686018427387904|4");
  const Value huge = Value::integer(4611686018427387904);
  // Row 3 has c = 4 by now, and 4 times the huge value does not fit.
  EXPECT_EQ(exec_params("UPDATE t SET c = c * $2 WHERE id = $1", {Value::integer(3), huge}), "integer overflow");
  const char* returning = "UPDATE t SET a = $2 WHERE id = $1 RETURNING id, a AS x";
  EXPECT_EQ(exec_params(returning, {Value::integer(8), Value::integer(1)}), "id,x, ->");
  // The text '7' is not turned into a number when it is assigned to an INTEGER column.
  EXPECT_EQ(exec_params(returning, {Value::integer(1), Value::text("7")}), "type mismatch: expected INTEGER, got TEXT");
}

TEST_F(CompiledDmlCases, RowsFromBeforeAddColumnAreRewrittenAndCounted) {
  // Rows 1 to 4 are inserted before z exists and row 5 after it, so one range covers rows of both
  // ages.
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
      "INSERT INTO t VALUES (1, 1), (2, 2), (3, 3), (4, 4);"
      "ALTER TABLE t ADD COLUMN z INTEGER NOT NULL DEFAULT 5;"
      "INSERT INTO t VALUES (5, 5, 6)");
  EXPECT_EQ(exec("UPDATE t SET n = n + 10 WHERE id >= 2 AND id <= 5"), "4 rows");
  // Row 4 starts from the default 5 and gets 6, while row 5 starts from its own 6 and gets 7.
  EXPECT_EQ(exec("UPDATE t SET z = z + 1 WHERE id > 3"), "2 rows");
  EXPECT_EQ(exec("UPDATE t SET z = 0 WHERE id = 1"), "1 rows");
  EXPECT_EQ(rows("SELECT * FROM t"), "1|1|0, 2|12|5, 3|13|5, 4|14|6, 5|15|7");
}

TEST_F(CompiledDmlCases, OverflowValuePatchedInPlaceKeepsItsChainLength) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, pad TEXT NOT NULL)");
  // Each pad is 30000 equal letters, b, c and d for rows 1 to 3, so a mixed-up or shortened value
  // shows in the final query.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(exec_params("INSERT INTO t VALUES ($1, 0, $2)",
                          {Value::integer(i), Value::text(std::string(30000, static_cast<char>('a' + i)))}),
              "1 rows");
  }
  // The pages the integrity check reaches: a chain written again at another
  // length, or an old chain left behind, changes the count.
  const auto pages = [&] {
    auto report = db_->txn_manager().check_integrity();
    EXPECT_TRUE(report && report->issues.empty());
    return report ? report->pages_checked : 0;
  };
  // Rows 1 and 2 are updated once before the page count is taken and row 3 first after it, so the
  // comparison covers both repeated and first updates of a long value.
  EXPECT_EQ(exec("UPDATE t SET n = n + 1 WHERE id >= 1 AND id <= 2"), "2 rows");
  const std::uint64_t before = pages();
  EXPECT_EQ(exec("UPDATE t SET n = n + 1 WHERE id >= 1 AND id <= 3"), "3 rows");
  EXPECT_EQ(exec("UPDATE t SET n = n + 1 WHERE id = 2"), "1 rows");
  EXPECT_EQ(pages(), before);
  // substr from 29999 returns the last two characters, which shows that the end of each long value
  // survived. n is 2, 3 and 1, the number of updates that reached each row.
  EXPECT_EQ(rows("SELECT id, n, length(pad), substr(pad, 29999) FROM t"), "1|2|30000|bb, 2|3|30000|cc, 3|1|30000|dd");
}

TEST_F(CompiledDmlCases, RollbackToUndoesAnInPlaceRange) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  std::string values;
  for (int i = 1; i <= 2000; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ")";
  run("INSERT INTO t VALUES " + values);
  // The statements after the savepoint overlap the earlier ones on purpose of the range: rows 500
  // to 1000 and 1500 were already changed in this transaction, the others from 1001 on were not.
  // Rolling back must restore the former to their value at the savepoint, not to the committed
  // one.
  const std::vector<SqlCase> script = {
      {"BEGIN", "ok"},
      {"UPDATE t SET n = n + 1 WHERE id > 0 AND id <= 1000", "1000 rows"},
      {"UPDATE t SET n = n + 5 WHERE id = 1500", "1 rows"},
      {"SAVEPOINT s", "ok"},
      {"UPDATE t SET n = n * 10 WHERE id >= 500 AND id <= 2000", "1501 rows"},
      {"UPDATE t SET n = 0 WHERE id = 1", "1 rows"},
      {"UPDATE t SET n = 0 WHERE id = 1501", "1 rows"},
      {"DELETE FROM t WHERE id > 1990 AND id <= 2000", "10 rows"},
      {"ROLLBACK TO s", "ok"},
      {"UPDATE t SET n = n - 1 WHERE id = 2000", "1 rows"},
      {"COMMIT", "ok"},
  };
  for (const SqlCase& c : script) EXPECT_EQ(exec(c.sql), c.expected) << c.sql;
  // The ids sum to 2001000; adding 1000 and 5 and taking 1 gives 2002004. The count of 2000 shows
  // that the ten deleted rows are back. The smallest n is 2 in row 1, the largest 1999.
  EXPECT_EQ(rows("SELECT count(*), sum(n), min(n), max(n) FROM t"), "2000|2002004|2|1999");
  // Row 1 keeps its 2 and row 1500 its 1505 from before the savepoint, and row 1501 is back at its
  // first value.
  EXPECT_EQ(rows("SELECT n FROM t WHERE id IN (1, 1500, 1501)"), "2, 1505, 1501");
}

TEST_F(CompiledDmlCases, DeleteByKeyAndRange) {
  // Ids 2 and 4 are missing, so a key can miss between existing rows.
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT);"
      "INSERT INTO t VALUES (1, 'a'), (3, 'c'), (5, 'e'), (6, 'f'), (7, 'g'), (8, 'h'), (9, 'i'), (10, 'j')");
  EXPECT_EQ(exec("DELETE FROM t WHERE id = 2"), "0 rows");
  EXPECT_EQ(exec_params("DELETE FROM t WHERE id = $1 RETURNING s, id", {Value::integer(2)}), "s,id, ->");
  // The lower bound is open and the upper closed: 6, 7, 8 and 9 go, 5 and 10 stay.
  EXPECT_EQ(exec("DELETE FROM t WHERE id > 5 AND id <= 9"), "4 rows");
  EXPECT_EQ(rows("SELECT id FROM t"), "1, 3, 5, 10");
  // The highest parameter number sets the expected count, so $2 alone asks for two values.
  EXPECT_EQ(exec_params("DELETE FROM t WHERE id = $2", {Value::integer(1)}),
            "parameter count mismatch: expected 2, got 1");
  EXPECT_EQ(exec("BEGIN READ ONLY"), "ok");
  // Key and range forms of both statements are tried, each aimed at rows that exist, so the
  // refusal cannot be mistaken for an empty match.
  for (const char* sql : {"DELETE FROM t WHERE id = 1", "DELETE FROM t WHERE id > 1 AND id < 4",
                          "UPDATE t SET s = 'x' WHERE id = 1", "UPDATE t SET s = 'x' WHERE id > 1"}) {
    EXPECT_EQ(exec(sql), "unsupported: cannot execute mutating statement inside a read-only transaction") << sql;
  }
  // The refusals leave the transaction usable: it still commits, and the rows are unchanged.
  EXPECT_EQ(exec("COMMIT"), "ok");
  EXPECT_EQ(rows("SELECT * FROM t"), "1|a, 3|c, 5|e, 10|j");
}

}  // namespace
}  // namespace orvanta::sql::session::test::compiled_dml
