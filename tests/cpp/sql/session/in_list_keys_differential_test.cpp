// Scans narrowed to the keys of `key IN (list)` or `key = ANY(array)`
// against the walks they replace (the lookups turned off): SELECT, DELETE
// and UPDATE over tables with and without triggers, keyed by one column and
// by several (the list on a leading key column, each listed part a key
// range), on the snapshot and inside BEGIN with and without uncommitted
// changes. Each run must give the same rows in the same
// order (or the same error), leave the same table and trigger log, and the
// same EXPLAIN text. Long lists of whole keys, whose entries a read snapshot
// looks up on the thread pool, are also run on one thread, where every key
// is looked up in turn: same answers, same read budget charges and the same
// refusal when the budget runs out.
#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <functional>
#include <limits>
#include <vector>

#include "common/read_budget.h"
#include "general_road.h"
#include "sql/plan/in_list_keys.h"
#include "sql/session/read_budget_scope.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

using plan::set_in_list_keys_enabled;

// One statement and its bound values, $1 first. The text goes through fmt, so a literal brace has
// to be doubled: '{{1,2}}' reaches the database as '{1,2}'.
struct ListCase {
  const char* sql;  // {t}: the table
  std::vector<Value> params;
};

// Stored ids run 1, 4, 7 up to 898, so 2, 5, 6 and 1000 are absent unless the "changed" mode adds
// them. The lists mix duplicates, NULLs, whole and fractional reals, numeric text and values at or
// past the integer limits. In 10 / (g - g), id 1 has a NULL g and id 4 has g = 1 and divides by
// zero, so both roads must meet the rows in a way that ends in the same result or error.
std::vector<ListCase> select_cases() {
  return {
      {"SELECT * FROM {t} WHERE id IN (4, 1, 4, 7, 1000)", {}},
      {"SELECT id, s FROM {t} WHERE id IN (1, NULL, 7)", {}},
      {"SELECT id FROM {t} WHERE id IN (NULL)", {}},
      {"SELECT id FROM {t} WHERE id IN (2.0, 4.0, 7.0)", {}},
      {"SELECT id FROM {t} WHERE id IN (2.5, 4)", {}},
      {"SELECT id FROM {t} WHERE id IN ('4', 7)", {}},
      {"SELECT id FROM {t} WHERE id IN (9223372036854775807, -9223372036854775808, 1e300, 4)", {}},
      {"SELECT id FROM {t} WHERE id IN (9007199254740993.0, 4)", {}},
      {"SELECT id FROM {t} WHERE id IN (5, 6)", {}},
      {"SELECT id FROM {t} WHERE id IN (5, 6) AND s = 'never'", {}},
      {"SELECT id, g FROM {t} WHERE g = 3 AND id IN (1, 10, 22, 25, 703, 2)", {}},
      {"SELECT id FROM {t} WHERE id > 100 AND id IN (1, 103, 400, 401)", {}},
      {"SELECT id FROM {t} WHERE id BETWEEN 2 AND 50 AND id IN (1, 4, 49, 50)", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4) OR g = 2", {}},
      {"SELECT id FROM {t} WHERE id NOT IN (1, 4) AND id < 20", {}},
      {"SELECT id FROM {t} WHERE id + 0 IN (1, 4)", {}},
      {"SELECT id FROM {t} WHERE id IN (SELECT 4) AND id IN (4, 7)", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7) AND id IN (7, 10)", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7, 10) LIMIT 2", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7, 10) LIMIT 0", {}},
      {"SELECT COUNT(*), SUM(g) FROM {t} WHERE id IN (1, 4, 7)", {}},
      {"SELECT g, COUNT(*) FROM {t} WHERE id IN (1, 4, 7, 10, 13) GROUP BY g", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7, 10) ORDER BY g DESC, id LIMIT 2", {}},
      {"SELECT DISTINCT g FROM {t} WHERE id IN (1, 4, 7, 10, 2)", {}},
      {"SELECT id, 10 / (g - g) FROM {t} WHERE id IN (1, 4)", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4) AND 10 / (g - g) > 0", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4) AND 10 / (g - g) > 0 AND g = 1", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7, 10) AND g IS NOT NULL AND s >= 'w1' AND v < 100", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7, 10) AND g IS NULL", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7, 10) AND s = 4", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7, 10, 34) AND (g IS NULL OR g > $1)", {Value::integer(2)}},
      {"SELECT id FROM {t} WHERE id IN (1, 4, 7, 10) AND (g = 1 OR (s > 'w2' AND v < 10))", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4) AND (g IS NULL OR 10 / (g - g) > 0)", {}},
      {"SELECT id FROM {t} WHERE id IN (1, 4) AND (g IS NULL OR s = 4)", {}},
      {"SELECT id FROM {t} WHERE id IN ($1, $2, $3, $1)", {Value::integer(7), Value::real(4.0), Value()}},
      {"SELECT id FROM {t} WHERE id IN ($1, $2)", {Value::real(4.5), Value::integer(7)}},
      {"SELECT id, s FROM {t} WHERE id IN ($1, $2, $3, $4)",
       {Value::integer(7), Value(), Value::integer(4), Value::integer(7)}},
      {"SELECT * FROM {t} WHERE id IN ($1, $2)", {Value(), Value()}},
      {"SELECT s, id FROM {t} WHERE id IN ($1, 4, $2)",
       {Value::integer(std::numeric_limits<std::int64_t>::min()), Value::integer(1)}},
      {"SELECT id FROM {t} WHERE id IN ($1, $2)", {Value::text("7"), Value::integer(7)}},
      {"SELECT id FROM {t} WHERE g = $1 AND id IN ($2, $3)", {Value::integer(3), Value::integer(10), Value::integer(2)}},
      // The list the keys come from is not tested again; every other conjunct is.
      {"SELECT id FROM {t} WHERE (g IS NULL OR g > 1) AND (id IN (1, 4, 7, 10, 34, 35) AND v > 2)", {}},
      {"SELECT id FROM {t} WHERE id IN (4, 7, 10, 10, NULL) AND id IN (10, 4, NULL) AND id IN (4)", {}},
      {"SELECT id, s FROM {t} WHERE id IN ($2, $3, $4, $4, $4) AND (v IS NULL OR v > $1)",
       {Value::real(2.0), Value::integer(10), Value::integer(1), Value::integer(34)}},
      {"EXPLAIN SELECT id FROM {t} WHERE id IN (1, 4)", {}},
      {"EXPLAIN SELECT id FROM {t} WHERE g = 3 AND id IN (1, 4)", {}},
  };
}

// These run inside a transaction that is rolled back. Several touch the keys they are found by: id
// + 1 sends 1 to 2, a free key in "begin" but a taken one in "changed", and id = 7 aims at a
// stored row. A key listed twice, like the 4 in the first statement, must still be deleted once.
std::vector<ListCase> write_cases() {
  return {
      {"DELETE FROM {t} WHERE id IN (1, 4, 4, 2.0, NULL, 9999)", {}},
      {"DELETE FROM {t} WHERE id IN (1, 4, 7) RETURNING id, s", {}},
      {"DELETE FROM {t} WHERE g = 3 AND id IN (1, 10, 22, 703, 2) RETURNING *", {}},
      {"DELETE FROM {t} WHERE id IN (2.5)", {}},
      {"DELETE FROM {t} WHERE id IN ('x', 1)", {}},
      {"DELETE FROM {t} WHERE id IN ($1, $2)", {Value::integer(13), Value::integer(2)}},
      {"DELETE FROM {t} WHERE id IN (1, 4) AND 10 / (g - g) > 0", {}},
      {"UPDATE {t} SET g = g + 100 WHERE id IN (1, 4, 7, 8)", {}},
      {"UPDATE {t} SET s = 'x' WHERE id IN (10, 13, 5) RETURNING id, s", {}},
      {"UPDATE {t} SET id = id + 1 WHERE id IN (1, 4)", {}},
      {"UPDATE {t} SET id = 7 WHERE id IN (1, 4)", {}},
      {"UPDATE {t} SET g = 1 WHERE id IN (2.5, 1)", {}},
      {"UPDATE {t} SET g = $1 WHERE id IN ($2, $3)", {Value::integer(9), Value::integer(7), Value::integer(2)}},
  };
}

// The text-keyed, NOCASE-keyed and composite-keyed tables.
constexpr const char* kOtherKeyStatements[] = {
    "SELECT * FROM tt WHERE id IN ('k1', 'k5', 'k1', NULL, 'zz', 'K2')",
    "SELECT * FROM tt WHERE id IN (1, 'k1')",
    "SELECT * FROM tn WHERE id IN ('K1', 'k2', 'k2')",
    "SELECT * FROM tc WHERE a IN (1, 2) AND b IN (2, 3)",
    "DELETE FROM tt WHERE id IN ('k3', 'k4') RETURNING *",
    "UPDATE tn SET g = 0 WHERE id IN ('K3') RETURNING *",
};

// Tables keyed by several columns: `e` (src, dst, kind) walked by key, `eg`
// the same rows with an index on g, whose walk under g = c is in the
// index's order; `ec` keyed by a NOCASE text and an integer, `eb` by a
// binary text and an integer.
std::vector<ListCase> composite_cases() {
  // Unsorted, with a NULL, a repeated 7, and 90, which lies above the highest source, 40. Range
  // reads have to give each matching row once and in the order of the walk.
  const Value ids = Value::array({Value::integer(7), Value(), Value::integer(2), Value::integer(7), Value::integer(90)});
  return {
      {"SELECT * FROM {t} WHERE src IN (5, 1, 5, NULL, 99999)", {}},
      {"SELECT * FROM {t} WHERE src IN (2.0, '3', 4)", {}},
      {"SELECT * FROM {t} WHERE src IN (2.5, 3)", {}},
      {"SELECT * FROM {t} WHERE src IN ('x', 3)", {}},
      {"SELECT * FROM {t} WHERE src IN (NULL)", {}},
      {"SELECT * FROM {t} WHERE src = ANY($1)", {ids}},
      {"SELECT * FROM {t} WHERE src = ANY($1)", {Value::array({})}},
      {"SELECT * FROM {t} WHERE src = ANY($1)", {Value()}},
      {"SELECT * FROM {t} WHERE src = ANY($1)", {Value::array({Value::real(3.0), Value::text("4")})}},
      {"SELECT * FROM {t} WHERE src = ANY($1)", {Value::array({Value::real(3.5), Value::integer(4)})}},
      {"SELECT * FROM {t} WHERE src = ANY($1)", {Value::array({Value::text("x"), Value::integer(4)})}},
      {"SELECT * FROM {t} WHERE src = ANY($1)", {Value::integer(4)}},
      {"SELECT * FROM {t} WHERE src = ANY(ARRAY[6, 2, 6])", {}},
      {"SELECT * FROM {t} WHERE src = ANY('{{1,2}}')", {}},
      {"SELECT * FROM {t} WHERE src <> ANY(ARRAY[6, 2])", {}},
      {"SELECT * FROM {t} WHERE src = ALL(ARRAY[6])", {}},
      {"SELECT * FROM {t} WHERE src IN ($1, $2, $1)", {Value::integer(4), Value::integer(1)}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3) AND kind = 'b'", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3) AND dst = 3", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3) AND dst = 3 AND kind = 'a'", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3) AND dst IN (3, 4) AND kind IN ('a', 'b')", {}},
      {"SELECT * FROM {t} WHERE src = 2 AND dst IN (5, 3, NULL)", {}},
      {"SELECT * FROM {t} WHERE src = 2 AND dst IN (5, 3) AND kind = 'b'", {}},
      {"SELECT * FROM {t} WHERE src = 2.5 AND dst IN (5, 3)", {}},
      {"SELECT * FROM {t} WHERE dst IN (3, 4)", {}},
      {"SELECT * FROM {t} WHERE kind IN ('a') AND src = 2", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3) AND w > 0.5 AND g IS NOT NULL", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3) AND 10 / (g - g) > 0", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3) AND kind = 4", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3) OR g = 2", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3, 4) LIMIT 5", {}},
      {"SELECT * FROM {t} WHERE src IN (1, 2, 3, 4) ORDER BY kind DESC, src LIMIT 4", {}},
      {"SELECT src, COUNT(*) FROM {t} WHERE src IN (1, 2, 3, 4) GROUP BY src", {}},
      {"SELECT * FROM {t} WHERE g = 3 AND src IN (1, 2, 3, 4, 5, 6)", {}},
      {"SELECT * FROM {t} WHERE g = 3 AND src = ANY($1)", {ids}},
      {"EXPLAIN SELECT * FROM {t} WHERE g = 3 AND src IN (1, 2)", {}},
      {"DELETE FROM {t} WHERE src IN (2, 4, NULL) AND kind = 'a' RETURNING *", {}},
      {"DELETE FROM {t} WHERE src = ANY($1) RETURNING src, dst", {ids}},
      {"UPDATE {t} SET w = w + 1 WHERE src IN (3, 1) RETURNING *", {}},
      {"UPDATE {t} SET dst = dst + 100 WHERE src IN (3, 1) AND dst = 4", {}},
      {"UPDATE {t} SET g = 0 WHERE src IN (3, 1) AND 10 / (g - g) > 0", {}},
  };
}

// In ec the key column ignores case, so 'K1' finds 'k1' and both spellings of k2 are one listed
// value. In eb they are separate keys: listing 'k2' and 'K2' selects three rows, and adding b = 2
// leaves just ('K2', 2).
constexpr const char* kTextCompositeStatements[] = {
    "SELECT * FROM ec WHERE a IN ('K1', 'k2', 'k2')",
    "SELECT * FROM ec WHERE a = ANY(ARRAY['K1', 'k3'])",
    "SELECT * FROM eb WHERE a IN ('k1', 'K2', 'k2', NULL, 'zz')",
    "SELECT * FROM eb WHERE a IN ('k1', 1)",
    "SELECT * FROM eb WHERE a IN ('k1' COLLATE NOCASE, 'k2')",
    "SELECT * FROM eb WHERE a = ANY(ARRAY['k2', 'K2'])",
    "SELECT * FROM eb WHERE a = ANY(ARRAY['k2', 'K2']) AND b = 2",
    "DELETE FROM eb WHERE a IN ('k2') RETURNING *",
};

// The statement over `table`.
std::string over(const char* sql, const char* table) { return fmt::format(fmt::runtime(sql), fmt::arg("t", table)); }

// Runs each statement twice on one connection, with the key lookups switched off and then on, and
// compares the two transcripts as text. The tables t and u hold the same rows but differ in
// triggers and indexes, so both write paths and several access paths are met. Because the roads
// share one database, whatever the first run changes must be undone before the second.
class InListKeysDifferential : public SqlE2e {
 protected:
  InListKeysDifferential() {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, s TEXT, v REAL);"
        "CREATE TABLE u (id INTEGER PRIMARY KEY, g INTEGER, s TEXT, v REAL);"
        // u's walk under g = c is one of (g, s), whose entry order is not key order.
        "CREATE INDEX t_gid ON t (g, id); CREATE INDEX u_gs ON u (g, s); CREATE INDEX u_gid ON u (g, id);"
        "CREATE TABLE log (id INTEGER, what TEXT, PRIMARY KEY (id, what));"
        "CREATE TRIGGER t_del AFTER DELETE ON t FOR EACH ROW BEGIN INSERT INTO log (id, what) VALUES (old.id, 'del'); END;"
        "CREATE TRIGGER t_upd AFTER UPDATE ON t FOR EACH ROW BEGIN INSERT INTO log (id, what) VALUES (new.id, 'upd'); END;"
        "CREATE TABLE tt (id TEXT PRIMARY KEY, g INTEGER);"
        "CREATE TABLE tn (id TEXT COLLATE NOCASE PRIMARY KEY, g INTEGER);"
        "CREATE TABLE tc (a INTEGER, b INTEGER, g INTEGER, PRIMARY KEY (a, b));"
        "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w REAL, g INTEGER, PRIMARY KEY (src, dst, kind));"
        "CREATE TABLE eg (src INTEGER, dst INTEGER, kind TEXT, w REAL, g INTEGER, PRIMARY KEY (src, dst, kind));"
        "CREATE INDEX eg_g ON eg (g, w);"
        "CREATE TABLE ec (a TEXT COLLATE NOCASE, b INTEGER, PRIMARY KEY (a, b));"
        "CREATE TABLE eb (a TEXT, b INTEGER, PRIMARY KEY (a, b))");
    std::string rows;
    // For i = 3 this gives (10, 3, 'w3', 3.5). Ids go up in threes to leave gaps for absent keys,
    // and g is NULL in every eleventh row, starting with id 1.
    for (int i = 0; i < 300; ++i) {
      const std::string g = i % 11 == 0 ? "NULL" : std::to_string(i % 7);
      rows += (i ? ", (" : "(") + std::to_string(i * 3 + 1) + ", " + g + ", 'w" + std::to_string(i) + "', " +
              std::to_string(i) + ".5)";
    }
    run("INSERT INTO t VALUES " + rows);
    run("INSERT INTO u VALUES " + rows);
    // The mixed-case rows matter: 'K2' and 'k2' can both stand in ec because their b differs, and
    // in eb they are different keys in any case.
    run("INSERT INTO tt VALUES ('k1', 1), ('k2', 2), ('k3', 3), ('k4', 4), ('k5', 5);"
        "INSERT INTO tn VALUES ('k1', 1), ('K2', 2), ('k3', 3);"
        "INSERT INTO tc VALUES (1, 2, 0), (1, 3, 0), (2, 2, 0), (3, 3, 0);"
        "INSERT INTO ec VALUES ('k1', 1), ('K2', 2), ('k2', 3), ('k3', 1);"
        "INSERT INTO eb VALUES ('k1', 1), ('K2', 2), ('k2', 3), ('k2', 1), ('k3', 1)");
    // Edges src -> dst of kinds 'a' and 'b', some sources without any; g
    // and w vary so that the index on (g, w) orders them otherwise.
    std::string edges;
    // Leaves 32 sources with six edges each, 192 rows. The three values of j move dst by 3 modulo
    // 9, so they never collide: source 2 gets 9, 3 and 6. That keeps the key (src, dst, kind)
    // unique, which the single INSERT depends on.
    for (int src = 1; src <= 40; ++src) {
      if (src % 5 == 0) continue;
      for (int j = 1; j <= 3; ++j) {
        // Both kinds of an edge share dst, w and g, so they differ just in the last key column.
        // Conditions on kind therefore select inside a key range and not between ranges.
        for (const char* kind : {"a", "b"}) {
          const int dst = (src * 7 + j * 3) % 9 + 1;
          const std::string g = (src + j) % 6 == 0 ? "NULL" : std::to_string((src + j) % 4);
          edges += fmt::format("{}({}, {}, '{}', {}.25, {})", edges.empty() ? "" : ", ", src, dst, kind,
                               (src * 13 + j) % 17, g);
        }
      }
    }
    run("INSERT INTO e VALUES " + edges);
    run("INSERT INTO eg VALUES " + edges);
  }
  // The switch is a free function and not part of the connection, so its setting would carry over
  // into later tests of the same process if a test ended while the lookups were off.
  ~InListKeysDifferential() override { set_in_list_keys_enabled(true); }

  std::string statement(const std::string& sql, std::span<const Value> params, std::string_view road) {
    // A road of its own in the text: no cached result of the other answers.
    return render(connection_.execute_params(sql + " -- " + std::string(road), params));
  }

  // The statement's outcome, then every table it may have changed.
  std::string outcome(const std::string& sql, std::span<const Value> params, const char* mode, bool lookups,
                      std::string_view tag = "") {
    // Set before BEGIN, so the whole run, with its setup changes and table dumps, is made under
    // one setting.
    set_in_list_keys_enabled(lookups);
    const std::string road = std::string(mode) + (lookups ? " keys" : " walk") + std::string(tag);
    const bool txn = std::string_view(mode) != "autocommit";
    // Everything the run answers goes into one string, the results of BEGIN, ROLLBACK and the
    // setup changes included. A difference at any step then makes the two transcripts unequal.
    std::string out;
    if (txn) out += render(connection_.execute("BEGIN")) + "\n";
    // The changes hit rows that the cases list. Ids 2 and 5 appear, 4 disappears and 7 moves to g
    // = 3. Key 'zz' appears and 'k5' goes. Source 2 gains an edge, source 3 loses both edges to 4,
    // and source 6 gets g = 3. Lookups that consulted only the committed snapshot would miss
    // these.
    if (std::string_view(mode) == "changed") {
      for (const char* change : {"INSERT INTO t VALUES (2, 3, 'new', 0.5), (5, 3, 'new', 0.5)",
                                 "INSERT INTO u VALUES (2, 3, 'new', 0.5), (5, 3, 'new', 0.5)",
                                 "DELETE FROM t WHERE id = 4", "DELETE FROM u WHERE id = 4",
                                 "UPDATE t SET g = 3 WHERE id = 7", "UPDATE u SET g = 3 WHERE id = 7",
                                 "INSERT INTO tt VALUES ('zz', 0)", "DELETE FROM tt WHERE id = 'k5'",
                                 "INSERT INTO e VALUES (2, 1, 'c', 0.5, 3)", "INSERT INTO eg VALUES (2, 1, 'c', 0.5, 3)",
                                 "DELETE FROM e WHERE src = 3 AND dst = 4", "DELETE FROM eg WHERE src = 3 AND dst = 4",
                                 "UPDATE e SET g = 3 WHERE src = 6", "UPDATE eg SET g = 3 WHERE src = 6"}) {
        out += render(connection_.execute(change)) + "\n";
      }
    }
    out += statement(sql, params, road) + "\n";
    // Read before the ROLLBACK, while the statement's effects are still visible. The dump of log
    // shows whether the triggers fired for the same rows. A write to a table that is not in this
    // list would go unchecked.
    for (const char* dump : {"SELECT * FROM t", "SELECT * FROM u", "SELECT * FROM log", "SELECT * FROM tt",
                             "SELECT * FROM tn", "SELECT * FROM tc", "SELECT * FROM e", "SELECT * FROM eg",
                             "SELECT * FROM ec", "SELECT * FROM eb"}) {
      out += render(connection_.execute(dump)) + "\n";
    }
    // Puts the tables and the trigger log back, so that the other road starts from the same state.
    if (txn) out += render(connection_.execute("ROLLBACK")) + "\n";
    set_in_list_keys_enabled(true);
    return out;
  }

  // The walk is the reference and runs first. A write must not be passed with "autocommit": its
  // first run would be committed, and the second would find other rows.
  void expect_same(const std::string& sql, std::span<const Value> params, const char* mode) {
    const std::string walk = outcome(sql, params, mode, false);
    const std::string keys = outcome(sql, params, mode, true);
    EXPECT_EQ(keys, walk) << mode << ": " << sql;
  }
};

TEST_F(InListKeysDifferential, ListedKeysGiveTheWalksAnswers) {
  // Both tables are needed: deletes and updates on t fire triggers that write to log, while u has
  // none and adds an index on (g, s).
  for (const char* table : {"t", "u"}) {
    for (const ListCase& c : select_cases()) {
      const std::string sql = over(c.sql, table);
      for (const char* mode : {"autocommit", "begin", "changed"}) expect_same(sql, c.params, mode);
    }
    // Writes leave out "autocommit", since only the other two modes roll back.
    for (const ListCase& c : write_cases()) {
      const std::string sql = over(c.sql, table);
      for (const char* mode : {"begin", "changed"}) expect_same(sql, c.params, mode);
    }
  }
  // The list contains a DELETE and an UPDATE, so its SELECTs too are run just in the modes that
  // roll back.
  for (const char* sql : kOtherKeyStatements) {
    for (const char* mode : {"begin", "changed"}) expect_same(sql, {}, mode);
  }
}

TEST_F(InListKeysDifferential, ListedLeadingKeyColumnsGiveTheWalksAnswers) {
  for (const char* table : {"e", "eg"}) {
    for (const ListCase& c : composite_cases()) {
      // The table name is filled in first, because the check for a write below looks at how the
      // finished text begins.
      const std::string sql = over(c.sql, table);
      // A write in autocommit would change the table the other road reads.
      const bool writes = sql.starts_with("DELETE") || sql.starts_with("UPDATE");
      for (const char* mode : {"autocommit", "begin", "changed"}) {
        if (!writes || std::string_view(mode) != "autocommit") expect_same(sql, c.params, mode);
      }
    }
  }
  // One of these is a DELETE, which rules out autocommit here as well.
  for (const char* sql : kTextCompositeStatements) {
    for (const char* mode : {"begin", "changed"}) expect_same(sql, {}, mode);
  }
}

// Spot checks that the differential above compares real answers.
TEST_F(InListKeysDifferential, AnswersAreTheListedRows) {
  // The answer follows the key order and not the order of the list. The repeated 4 gives one row,
  // 7.0 finds the integer 7, and the NULL and the absent 2 give nothing.
  EXPECT_EQ(rows("SELECT id, g FROM u WHERE id IN (10, 1, 4, 4, NULL, 2.0, 7.0)"), "1|NULL, 4|1, 7|2, 10|3");
  // The probes of (g, id) under g = 3 give the rows in id order; so do the lookups.
  EXPECT_NE(rows("EXPLAIN SELECT id FROM u WHERE g = 3 AND id IN (1, 10, 31, 2)").find("u_gid (g = ?, id IN (4 values))"),
            std::string::npos);
  // Ids 10 and 31 come from i = 3 and i = 10, which both leave 3 modulo 7. Id 1 is listed too but
  // has a NULL g, and 2 is not stored.
  EXPECT_EQ(rows("SELECT id FROM u WHERE g = 3 AND id IN (1, 10, 31, 2)"), "10, 31");
  // The walk of (g, s) gives 'w10' before 'w3'; so do the lookups.
  EXPECT_NE(rows("EXPLAIN SELECT id FROM u WHERE g = 3 AND s IN ('w3', 'w10') AND id IN (1, 10, 31, 2)").find("u_gs"),
            std::string::npos);
  // As text 'w10' sorts before 'w3', so id 31 precedes id 10. Lookups in plain id order would
  // return the same rows the wrong way round.
  EXPECT_EQ(rows("SELECT id FROM u WHERE g = 3 AND s IN ('w3', 'w10') AND id IN (1, 10, 31, 2)"), "31, 10");
  // Source 2 has edges to 3, 6 and 9, source 4 to 2, 5 and 8, and source 5 has none, so the answer
  // is the two kinds of one edge.
  EXPECT_EQ(rows("SELECT src, dst, kind FROM e WHERE src IN (4, 2, 5) AND dst = 6"), "2|6|a, 2|6|b");
  // The array names 4 before 3, yet the rows of source 3 come first, as they do in a walk by key.
  EXPECT_EQ(rows("SELECT src, dst, kind FROM e WHERE src = ANY(ARRAY[4, 3]) AND kind = 'b'"),
            "3|1|b, 3|4|b, 3|7|b, 4|2|b, 4|5|b, 4|8|b");
  // Id 5 is not stored, so two rows go and the trigger logs two entries. The statement runs
  // outside a transaction and its effect stays, which is why it comes last.
  EXPECT_EQ(exec("DELETE FROM t WHERE id IN (1, 4, 5)"), "2 rows");
  EXPECT_EQ(rows("SELECT id, what FROM log"), "1|del, 4|del");
}

// The listed rows alone are read: the budget is charged what the key
// lookups of the same rows are charged, not the whole table's bytes.
TEST_F(InListKeysDifferential, ReadBudgetChargesOnlyTheListedRows) {
  auto charged = [&](std::string_view sql) { return read_bytes_charged(sql); };
  const std::uint64_t listed = charged("SELECT s FROM u WHERE id IN (10, 400, 13)");
  // All three ids are stored. The sum can match only if the listed read charges for each row what
  // a single lookup does, with nothing added for the list or for neighbouring rows.
  const std::uint64_t one_by_one = charged("SELECT s FROM u WHERE id = 10") + charged("SELECT s FROM u WHERE id = 13") +
                                   charged("SELECT s FROM u WHERE id = 400");
  EXPECT_EQ(listed, one_by_one);
  // Each non-NULL g here is at least 0, so the extra condition drops no row. Testing it on rows
  // already fetched must not add to the charge.
  EXPECT_EQ(charged("SELECT s FROM u WHERE id IN (10, 400, 13) AND (g IS NULL OR g > -1)"), listed);
  // A listed leading key column reads its key ranges alone.
  const std::uint64_t ranges = charged("SELECT * FROM e WHERE src IN (2, 3)");
  // Each listed source is one contiguous key range, and reading two together must cost as much as
  // reading each alone.
  EXPECT_EQ(ranges, charged("SELECT * FROM e WHERE src = 2") + charged("SELECT * FROM e WHERE src = 3"));
  // Neither the order of the array nor the repeated 3 may cause a range to be read again.
  EXPECT_EQ(charged("SELECT * FROM e WHERE src = ANY(ARRAY[3, 2, 3])"), ranges);
  // Table eg holds the same rows as e, so an equal charge means that the two source ranges were
  // read and g was tested on their rows, instead of entries being fetched through the index on g.
  EXPECT_EQ(charged("SELECT * FROM eg WHERE g = 1 AND src IN (2, 3)"), ranges);
  set_in_list_keys_enabled(false);
  // The walk goes over 192 edges where the ranges hold 12. The factor of 5 leaves a wide margin,
  // so the check does not depend on exact row sizes.
  EXPECT_GT(charged("SELECT * FROM e WHERE src IN (2, 3) -- walk"), 5 * ranges);
  // Here 300 rows stand against three, and a factor of 10 is asked for. The trailing comment gives
  // the statement a text of its own, apart from the one measured with lookups on.
  EXPECT_GT(charged("SELECT s FROM u WHERE id IN (10, 400, 13) -- walk"), 10 * listed);
  // The destructor would also do this, but a check added below should run with the lookups on
  // again.
  set_in_list_keys_enabled(true);
}

// Over 4000 rows on many leaves, some deleted and some holding an
// overflow text: lists of hundreds of keys, half of them absent.
class LongInListDifferential : public InListKeysDifferential {
 protected:
  LongInListDifferential() {
    run("CREATE TABLE big (id INTEGER PRIMARY KEY, g INTEGER, s TEXT)");
    // One transaction around the 4000 inserts saves a commit for each row.
    run("BEGIN");
    for (int i = 0; i < 4000; ++i) {
      // Every 97th row gets 12000 copies of one letter and the others a short text: i = 97 stores
      // 't' repeated under id 195, i = 98 stores 'row 98' under id 197.
      const std::string text = i % 97 == 0 ? std::string(12000, static_cast<char>('a' + i % 26))
                                            : fmt::format("row {}", i);
      run(fmt::format("INSERT INTO big VALUES ({}, {}, '{}')", i * 2 + 1,
                      i % 13 == 0 ? "NULL" : std::to_string(i % 5), text));
    }
    run("COMMIT");
    // All stored ids are odd, so this removes 7, 21, 35 and so on. Odd ids in a list can then be
    // absent as well, not just the even ones.
    run("DELETE FROM big WHERE id % 7 = 0");
  }

  // `count` ids from `first`, every `step`-th: odd ones are stored.
  static std::string id_list(int first, int count, int step) {
    // id_list(1, 3, 3) gives "1, 4, 7". With an odd step the ids alternate between odd and even,
    // so about half of them cannot be stored.
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format("{}{}", i ? ", " : "", first + i * step);
    return out;
  }

  std::string on_one_thread(const std::function<std::string()>& run_it) {
    // An arena with a single slot runs the body on the calling thread and admits no worker, which
    // holds parallel work started inside it to that one thread.
    tbb::task_arena one(1);
    std::string out;
    one.execute([&] { out = run_it(); });
    return out;
  }
};

TEST_F(LongInListDifferential, PooledLookupsGiveTheAnswersOfOneKeyAfterAnother) {
  const std::string list = id_list(1, 1500, 3);
  const Value ids = [] {
    std::vector<Value> items;
    for (int i = 0; i < 2500; ++i) items.push_back(Value::integer(8000 - i * 3));
    // Counts down from 8000 to 503 in steps of 3, so the array is in the reverse of key order and
    // the answers have to be put back into it.
    return Value::array(std::move(items));
  }();
  struct LongCase {
    std::string sql;
    std::vector<Value> params;
  };
  // Besides the plain list, these check that a filter, a LIMIT reached part-way, a sort and an
  // aggregate see the rows in the same order whether or not they were looked up in parallel. The
  // last list holds the even ids from 2 to 800 and must come back empty.
  const LongCase cases[] = {
      {"SELECT * FROM big WHERE id IN (" + list + ")", {}},
      {"SELECT id, length(s) FROM big WHERE id IN (" + list + ") AND (g IS NULL OR g > $1)", {Value::integer(2)}},
      {"SELECT id FROM big WHERE id IN (" + list + ") LIMIT 300", {}},
      {"SELECT id FROM big WHERE id IN (" + list + ") ORDER BY g, id DESC LIMIT 50", {}},
      {"SELECT COUNT(*), SUM(g) FROM big WHERE id IN (" + list + ")", {}},
      {"SELECT id, g FROM big WHERE id = ANY($1)", {ids}},
      {"SELECT id FROM big WHERE id IN (" + id_list(2, 400, 2) + ")", {}},  // none stored
  };
  for (const LongCase& c : cases) {
    // The "changed" mode leaves big itself alone, but the transaction then carries uncommitted
    // changes, a different situation for the lookups than a bare BEGIN.
    for (const char* mode : {"autocommit", "begin", "changed"}) {
      const std::string walk = outcome(c.sql, c.params, mode, false);
      const std::string pooled = outcome(c.sql, c.params, mode, true);
      // The extra tag separates this text from the pooled run's, so that a result kept for one
      // cannot answer the other. The tag is not part of the transcript, so the two stay
      // comparable.
      const std::string single = on_one_thread([&] { return outcome(c.sql, c.params, mode, true, " one thread"); });
      // The walk proves the answers right, and the one-thread run below proves them independent of
      // the pool. Only the first 80 characters are shown, as the lists run to thousands of
      // numbers.
      EXPECT_EQ(pooled, walk) << mode << ": " << c.sql.substr(0, 80);
      EXPECT_EQ(pooled, single) << mode << ": " << c.sql.substr(0, 80);
    }
  }
  // The list runs from 1 to 4498 and holds 750 odd ids. Of these 107 are multiples of 7 and were
  // deleted, which leaves 643. The fixed number guards against all roads agreeing on a wrong or
  // empty answer.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM big WHERE id IN (" + list + ")"), "643");
}

TEST_F(LongInListDifferential, PooledLookupsChargeAndRefuseTheReadBudgetAsOneKeyAfterAnother) {
  const std::string sql = "SELECT s FROM big WHERE id IN (" + id_list(1, 1500, 3) + ")";
  const std::uint64_t pooled = read_bytes_charged(sql);
  // The helper passes back a string, so the charge leaves through the captured variable and the
  // returned text is ignored.
  const std::uint64_t single = [&] {
    std::uint64_t charged = 0;
    on_one_thread([&] {
      charged = read_bytes_charged(sql);
      return std::string();
    });
    return charged;
  }();
  EXPECT_EQ(pooled, single);
  // Id 1 is in the list and holds 12000 characters, so a smaller charge would mean that its long
  // text was not counted.
  EXPECT_GT(pooled, 12000u);
  // A budget that runs out part-way through the list: the same refusal.
  const auto refused = [&] {
    // Built anew on each call, because a run uses up what remains and the second run must start
    // with the same amount. The limit of 1 << 20 is far above the longest text here, so no single
    // value reaches it.
    auto budget = std::make_shared<ReadBudget>();
    budget->max_value = 1 << 20;
    budget->remaining = pooled / 2;
    // An explicit read-only transaction keeps one read open across the calls, which gives the next
    // step an object to hang the budget on.
    EXPECT_EQ(exec("BEGIN READ ONLY"), "ok");
    // Must follow BEGIN, since the budget belongs to the read that BEGIN opened, and must precede
    // the statement it is to limit.
    connection_.session_for_internal_use().txn.read()->read_budget = budget;
    const std::string out =
        render(connection_.execute(sql + (tbb::this_task_arena::max_concurrency() > 1 ? "" : " -- one")));
    // Expected to succeed even though the statement before it was refused. It closes the read, so
    // the next call can begin its own with a full budget.
    EXPECT_EQ(exec("COMMIT"), "ok");
    return out;
  };
  const std::string pooled_refusal = refused();
  // The stored texts are "row n" or one repeated letter, so "read" has to come from an error
  // message. Without this check, two runs that both finished would also compare equal.
  EXPECT_NE(pooled_refusal.find("read"), std::string::npos) << pooled_refusal;
  // The whole sequence, BEGIN to COMMIT, runs inside the one-slot arena. Equal texts mean that the
  // budget ran out with the same message on both roads.
  EXPECT_EQ(pooled_refusal, on_one_thread(refused));
}

}  // namespace
}  // namespace orvanta::sql::session::test
