// The fused one-table scans and the folding scans against the general road
// with both off (rows collected, then grouped or sorted): seeded tables of every
// key kind and column type, statements of every fused shape and their near
// misses, run with fused scans on and off, on the snapshot and inside BEGIN,
// on one thread and on eight. Every run must give the same columns, the same
// rows in the same order, or the same error.
#include <tbb/task_arena.h>

#include <random>

#include "sql/select/fused/fused_plan.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql_e2e_support.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {
namespace {

using select::set_fused_scans_enabled;

struct Table {
  const char* name;
  const char* key_columns;  // the key's column definitions and PRIMARY KEY clause
  int rows;
  bool padded;  // wide rows, for a table of hundreds of leaf pages
};

constexpr Table kTables[] = {
    {"t_int", "id INTEGER PRIMARY KEY", 600, false},
    {"t_text", "id TEXT PRIMARY KEY", 400, false},
    {"t_comp", "id INTEGER, id2 INTEGER, PRIMARY KEY (id, id2)", 400, false},
    {"t_nocase", "id TEXT COLLATE NOCASE PRIMARY KEY", 300, false},
    {"t_big", "id INTEGER PRIMARY KEY", 14000, true},
};

// Statements over every table; {t} is the table.
constexpr const char* kStatements[] = {
    // stream aggregate
    "SELECT COUNT(*), COUNT(g), SUM(v), AVG(v), MIN(v), MAX(v) FROM {t}",
    "SELECT SUM(r), AVG(r), MIN(r), MAX(r), COUNT(r) FROM {t}",
    "SELECT MIN(s), MAX(s), MIN(b), MAX(b), COUNT(s) FROM {t}",
    "SELECT SUM(iv), AVG(iv), MIN(iv), MAX(iv) FROM {t}",
    "SELECT MAX(id), MIN(id), COUNT(id) FROM {t}",
    "SELECT SUM(d), MIN(d), MAX(e), COUNT(e) FROM {t}",
    "SELECT SUM(g) AS total, MAX(g) FROM {t}",
    // n is NULL in every row stored before it was added: the first chunks
    // of the big table hold no value of it.
    "SELECT SUM(n), COUNT(n), MIN(n), MAX(n) FROM {t}",
    "SELECT MIN(id2), MAX(id2), SUM(id2) FROM {t}",
    "SELECT SUM(s) FROM {t}",
    "SELECT SUM(vg), MAX(vg) FROM {t}",
    "SELECT AVG(b), COUNT(*) FROM {t}",
    "SELECT COUNT(*) FROM {t} WHERE g = 7",
    "SELECT COUNT(*) FROM {t} WHERE g > 5",
    "SELECT COUNT(*) FROM {t} WHERE g <= 9",
    "SELECT COUNT(*) FROM {t} WHERE g >= 3 AND g < 8",
    "SELECT COUNT(*) FROM {t} WHERE g BETWEEN 2 AND 4",
    "SELECT COUNT(*) FROM {t} WHERE g < 1",
    "SELECT COUNT(*) FROM {t} WHERE g >= 19",
    "SELECT COUNT(*) FROM {t} WHERE g > 19",
    "SELECT COUNT(*) FROM {t} WHERE g = 50",
    "SELECT COUNT(*), COUNT(*) FROM {t} WHERE v > 10",
    "SELECT SUM(v), MAX(s) FROM {t} WHERE v > 0",
    "SELECT SUM(v), MIN(r) FROM {t} WHERE s = 'apple'",
    "SELECT SUM(v) FROM {t} WHERE v + 1 > 5",
    "SELECT COUNT(*), SUM(d) FROM {t} WHERE d = 7",
    "SELECT SUM(v) FROM {t} WHERE g = 3 AND v > 0",
    "SELECT SUM(r), COUNT(*) FROM {t} WHERE g = 3 AND r > 0",
    "SELECT COUNT(*), AVG(r) FROM {t} WHERE r <= 0.25 AND g % 3 = 1 AND id > 40",
    "SELECT MIN(r), MAX(v) FROM {t} WHERE v + 1 > 0 AND r < 100 AND s = 'apple'",
    "SELECT COUNT(*) FROM {t} WHERE g = 3 OR v > 0",
    // COUNT(*) under a clause the evaluator decides: only its columns are
    // read, a column added after the first rows among them, errors too.
    "SELECT COUNT(*) FROM {t} WHERE g = 3 AND (n IS NULL OR n > 2)",
    "SELECT COUNT(*), COUNT(*) FROM {t} WHERE s IS NULL OR LENGTH(b) > 3",
    "SELECT COUNT(*) FROM {t} WHERE g = 2 AND (v / (g - 2) > 0 OR s IS NULL)",
    "SELECT COUNT(*) FROM {t} WHERE g > 2.5",
    // ... whose index range reaches much of the table: every row tested in
    // chunks when the clause cannot fail, the index walked when it can
    "SELECT COUNT(*) FROM {t} WHERE g >= 2 AND (n IS NULL OR n > 2)",
    "SELECT COUNT(*) FROM {t} WHERE g > 0 AND NOT (s = 'apple' OR d IS NULL)",
    "SELECT COUNT(*) FROM {t} WHERE g >= 1 AND v / (g - 2) > 0",
    "SELECT COUNT(*) FROM {t} WHERE g > 1 AND n > 2.5",
    "SELECT COUNT(*) FROM {t} WHERE g = '3'",
    "SELECT COUNT(*), MIN(v), MAX(v) FROM {t} WHERE id BETWEEN 10 AND 50",
    "SELECT COUNT(*) FROM {t} WHERE id > 100",
    "SELECT COUNT(*) FROM {t} WHERE s > 5",
    "SELECT COUNT(*) AS n, SUM(v) total FROM {t} LIMIT 0",
    "SELECT COUNT(*), SUM(v) FROM {t} OFFSET 1",
    "SELECT COUNT(*), SUM(v) FROM {t} LIMIT 1 OFFSET 0",
    "SELECT DISTINCT SUM(g) FROM {t}",
    "SELECT SUM(v) FROM {t} ORDER BY 1",
    "SELECT SUM(v) FROM {t} ORDER BY 3",
    "SELECT COUNT(DISTINCT g) FROM {t}",
    // LENGTH of a TEXT or BLOB argument; primary-key ranges that the
    // separators cut to the leaves holding them, empty ones too
    "SELECT SUM(LENGTH(s)), MAX(LENGTH(b)), MIN(length(s)), COUNT(LENGTH(s)), AVG(LENGTH(b)) FROM {t}",
    "SELECT SUM(LENGTH(b)), COUNT(*) FROM {t} WHERE id > 7000",
    "SELECT SUM(LENGTH(b)), MIN(v), COUNT(*) FROM {t} WHERE id > 2000",
    "SELECT SUM(LENGTH(s)), MAX(v), COUNT(*) FROM {t} WHERE id < 12000",
    "SELECT SUM(v), MAX(LENGTH(s)), COUNT(*) FROM {t} WHERE id >= 3000 AND id < 9000",
    "SELECT COUNT(*), SUM(LENGTH(s)) FROM {t} WHERE id BETWEEN 100 AND 13000",
    "SELECT SUM(v), MIN(s) FROM {t} WHERE id <= 200",
    "SELECT SUM(v), COUNT(*) FROM {t} WHERE id > 20000",
    "SELECT SUM(LENGTH(s)), SUM(LENGTH(b)) FROM {t} WHERE s > 'k'",
    "SELECT SUM(LENGTH(v)), SUM(LENGTH(r)) FROM {t}",
    "SELECT g, SUM(LENGTH(s)), MAX(LENGTH(b)) FROM {t} GROUP BY g",
    "SELECT SUM(v + 1) FROM {t}",
    "SELECT SUM(v) FILTER (WHERE g > 3) FROM {t}",
    "SELECT SUM(nosuch) FROM {t}",
    "SELECT COUNT(*) FROM {t} WHERE nosuch > 1",
    // stream GROUP BY
    "SELECT g, COUNT(*), SUM(v), MIN(s), MAX(r) FROM {t} GROUP BY g",
    "SELECT g, COUNT(*) FROM {t} GROUP BY g ORDER BY g DESC",
    "SELECT g, COUNT(*) FROM {t} GROUP BY g ORDER BY COUNT(*) DESC",
    "SELECT COUNT(*) AS n, g FROM {t} GROUP BY g ORDER BY n, g DESC",
    "SELECT g, COUNT(*), SUM(v) FROM {t} GROUP BY g ORDER BY 3 DESC",
    "SELECT g, COUNT(*), SUM(v) FROM {t} GROUP BY g ORDER BY 5",
    "SELECT COUNT(*), g FROM {t} WHERE v > 10 GROUP BY g ORDER BY g",
    "SELECT g, SUM(iv), AVG(iv), AVG(v) FROM {t} GROUP BY g",
    "SELECT g, SUM(s) FROM {t} GROUP BY g",
    "SELECT d, COUNT(*), SUM(g) FROM {t} GROUP BY d ORDER BY d",
    "SELECT MAX(v) FROM {t} GROUP BY g",
    "SELECT vg, COUNT(*) FROM {t} GROUP BY vg",
    "SELECT g, COUNT(*) FROM {t} GROUP BY g HAVING COUNT(*) > 1",
    "SELECT g, COUNT(*) FROM {t} GROUP BY g LIMIT 3",
    "SELECT s, COUNT(*) FROM {t} GROUP BY s",
    "SELECT g, v, COUNT(*) FROM {t} GROUP BY g, v ORDER BY g, v",
    "SELECT DISTINCT g, COUNT(*) FROM {t} GROUP BY g",
    "SELECT g, COUNT(*) FROM {t} WHERE g > 2 AND v > 0 GROUP BY g",
    "SELECT id, COUNT(*) FROM {t} GROUP BY id ORDER BY id DESC LIMIT 5",
    "SELECT g, COUNT(*) FROM {t} WHERE s = 'apple' GROUP BY g",
    "SELECT g, COUNT(*) FROM {t} WHERE v BETWEEN 1 AND 100 GROUP BY g",
    "SELECT g, MIN(id), MAX(id) FROM {t} WHERE d >= 7 GROUP BY g ORDER BY MAX(id) DESC",
    // stream GROUP BY of a remainder: ties of MAX under NOCASE across the
    // parallel chunks, the NULL group, missing columns, near misses
    "SELECT id % 1000, COUNT(*), MAX(s), MIN(b), SUM(g) FROM {t} GROUP BY id % 1000",
    "SELECT g % 7, COUNT(*), MAX(s), MIN(s) FROM {t} GROUP BY g % 7",
    "SELECT g % 3, MAX(e), COUNT(*) FROM {t} GROUP BY g % 3 ORDER BY g % 3 DESC",
    "SELECT COUNT(*), g % 5 FROM {t} GROUP BY g % 5 ORDER BY 1 DESC, 2",
    "SELECT n % 3, COUNT(n), MIN(s) FROM {t} GROUP BY n % 3",
    "SELECT d % 4, COUNT(*), MAX(id) FROM {t} GROUP BY d % 4",
    "SELECT v % 1, SUM(v) FROM {t} GROUP BY v % 1",
    "SELECT g % 7, SUM(r), AVG(v) FROM {t} GROUP BY g % 7",
    "SELECT id % 10, SUM(s) FROM {t} GROUP BY id % 10",
    "SELECT g % 7, COUNT(*) FROM {t} WHERE v > 0 GROUP BY g % 7",
    "SELECT g % 7 AS k, COUNT(*) FROM {t} GROUP BY k",
    "SELECT g, COUNT(*) FROM {t} GROUP BY g % 4",
    "SELECT g % 4, COUNT(*) FROM {t} GROUP BY g % 5",
    "SELECT g % 0, COUNT(*) FROM {t} GROUP BY g % 0",
    "SELECT r % 2, COUNT(*) FROM {t} GROUP BY r % 2",
    // top-k
    "SELECT * FROM {t} ORDER BY v LIMIT 5",
    "SELECT id, v FROM {t} ORDER BY v DESC LIMIT 5 OFFSET 3",
    "SELECT id, r FROM {t} ORDER BY r NULLS LAST LIMIT 7",
    "SELECT id, s FROM {t} ORDER BY s LIMIT 6",
    "SELECT id, s FROM {t} ORDER BY s DESC NULLS FIRST LIMIT 4",
    "SELECT id, s FROM {t} ORDER BY s COLLATE BINARY LIMIT 4",
    "SELECT id, g FROM {t} ORDER BY id LIMIT 10",
    "SELECT id, g FROM {t} ORDER BY id DESC LIMIT 10",
    "SELECT id, g FROM {t} ORDER BY id NULLS LAST LIMIT 3",
    "SELECT id, b FROM {t} ORDER BY b LIMIT 3",
    "SELECT id, iv FROM {t} ORDER BY iv DESC LIMIT 5",
    "SELECT id, d, e FROM {t} ORDER BY d LIMIT 5",
    "SELECT id, g FROM {t} ORDER BY g LIMIT 0",
    "SELECT id, g FROM {t} ORDER BY g LIMIT 2 OFFSET 5",
    "SELECT id, g FROM {t} ORDER BY g LIMIT 9223372036854775807",
    "SELECT id, g FROM {t} ORDER BY g LIMIT -1",
    "SELECT id, g FROM {t} ORDER BY g LIMIT 3 OFFSET -2",
    "SELECT id, v FROM {t} WHERE v > 10 ORDER BY v LIMIT 5",
    "SELECT id, v FROM {t} WHERE s = 'apple' ORDER BY v DESC LIMIT 5",
    "SELECT id, v FROM {t} WHERE g = 3 ORDER BY id LIMIT 4",
    "SELECT id, v FROM {t} WHERE v > 0 AND g > 2 ORDER BY v LIMIT 4",
    "SELECT id, r FROM {t} WHERE r > 0 AND d - 1 > 3 ORDER BY r DESC LIMIT 5",
    "SELECT id AS k, v FROM {t} ORDER BY k DESC LIMIT 3",
    "SELECT id, v FROM {t} ORDER BY 2 LIMIT 3",
    "SELECT g, t.* FROM {t} AS t ORDER BY 3 LIMIT 3",
    "SELECT v + 1, id FROM {t} ORDER BY 2 LIMIT 3",
    "SELECT id, 100 / (g - 5) FROM {t} ORDER BY g LIMIT 3",
    "SELECT id, v FROM {t} ORDER BY v LIMIT 'x'",
    "SELECT id, nosuch FROM {t} ORDER BY v LIMIT 0",
    "SELECT id, v FROM {t} ORDER BY v, id LIMIT 3",
    "SELECT id, s FROM {t} ORDER BY s DESC, id LIMIT 10",
    "SELECT id, g, v FROM {t} ORDER BY g, v DESC NULLS FIRST LIMIT 6 OFFSET 2",
    "SELECT id, r, s FROM {t} ORDER BY s COLLATE BINARY DESC, r LIMIT 5",
    "SELECT g AS k, id FROM {t} ORDER BY k DESC, 2 LIMIT 4",
    "SELECT id, g FROM {t} WHERE v > 0 ORDER BY g, b, iv DESC LIMIT 5",
    "SELECT id, g FROM {t} ORDER BY g, v + 1 LIMIT 3",
    "SELECT * FROM {t} ORDER BY d, e DESC LIMIT 5",
    "SELECT id, e FROM {t} ORDER BY e DESC, id LIMIT 6",
    "SELECT id, e FROM {t} ORDER BY e NULLS LAST LIMIT 4 OFFSET 3",
    "SELECT id, vg FROM {t} ORDER BY g, vg LIMIT 3",
    "SELECT DISTINCT v FROM {t} ORDER BY v LIMIT 3",
    "SELECT id, v FROM {t} WHERE v BETWEEN -100 AND 100 ORDER BY v DESC LIMIT 4",
    "SELECT id, v FROM {t} WHERE v IS NULL ORDER BY v LIMIT 4",
    "SELECT id FROM {t} WHERE s > 5 ORDER BY v LIMIT 3",
    "SELECT id FROM {t} ORDER BY id COLLATE NOCASE LIMIT 3",
    "SELECT s FROM {t} ORDER BY s COLLATE NOCASE DESC LIMIT 5",
    // DISTINCT columns
    "SELECT DISTINCT g FROM {t}",
    "SELECT DISTINCT g FROM {t} LIMIT 2 OFFSET 1",
    "SELECT DISTINCT s FROM {t}",
    "SELECT DISTINCT g, s FROM {t}",
    "SELECT DISTINCT id FROM {t} LIMIT 5",
    "SELECT DISTINCT d, e FROM {t}",
    "SELECT DISTINCT * FROM {t} LIMIT 3",
    "SELECT DISTINCT g + 1 FROM {t}",
    "SELECT DISTINCT vg FROM {t}",
    "SELECT id, vg FROM {t} ORDER BY vg LIMIT 3",
    "SELECT DISTINCT g FROM {t} WHERE v > 0",
    "SELECT DISTINCT g FROM {t} LIMIT 'x'",
    "SELECT DISTINCT g, d FROM {t}",
    "SELECT DISTINCT d, g, d FROM {t} LIMIT 4 OFFSET 2",
    "SELECT DISTINCT id, g FROM {t} LIMIT 7",
    "SELECT DISTINCT d FROM {t}",
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class FusedScanDifferential : public SqlE2e {
 protected:
  ~FusedScanDifferential() override {
    set_fused_scans_enabled(true);
    select::set_row_folding_enabled(true);
  }

  // Rows of one table, half of them stored before d and e were added.
  void seed(const Table& table, std::mt19937& rng) {
    run(std::string("CREATE TABLE ") + table.name + " (" + table.key_columns +
        ", g INTEGER, v INTEGER, r REAL, s TEXT COLLATE NOCASE, b BLOB, iv INTERVAL, pad TEXT, "
        "vg INTEGER GENERATED ALWAYS AS (v * 2) VIRTUAL)");
    run(std::string("CREATE INDEX ") + table.name + "_g ON " + table.name + " (g)");
    const int half = table.rows / 2;
    insert_rows(table, rng, 0, half, false);
    run(std::string("ALTER TABLE ") + table.name + " ADD COLUMN d INTEGER DEFAULT 7");
    run(std::string("ALTER TABLE ") + table.name + " ADD COLUMN e TEXT");
    run(std::string("ALTER TABLE ") + table.name + " ADD COLUMN n INTEGER");
    insert_rows(table, rng, half, table.rows, true);
    // Indexes the DISTINCT column scan can answer from: one whose entries
    // carry the primary key in the key, and a unique one whose entries
    // carry it in the value unless a key part is NULL.
    run(std::string("CREATE INDEX ") + table.name + "_dg ON " + table.name + " (d, g)");
    if (std::string_view(table.name) != "t_comp") {
      run(std::string("CREATE UNIQUE INDEX ") + table.name + "_gid ON " + table.name + " (g, id)");
    }
  }

  void insert_rows(const Table& table, std::mt19937& rng, int from, int to, bool added) {
    static const char* kWords[] = {"apple", "Apple", "APPLE", "b", "B", "zeta", "Zeta", "m", "apple "};
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto number = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    for (int start = from; start < to; start += 200) {
      const bool composite = std::string_view(table.name) == "t_comp";
      std::string sql = std::string("INSERT INTO ") + table.name + (composite ? " (id, id2" : " (id") +
                        ", g, v, r, s, b, iv, pad" + (added ? ", d, e, n" : "") + ") VALUES ";
      for (int i = start; i < std::min(to, start + 200); ++i) {
        const std::string name = table.name;
        std::string key;
        if (name == "t_text") {
          key = "'k" + std::to_string(100000 + (i * 7919) % 100000) + "'";
        } else if (name == "t_nocase") {
          key = std::string("'") + (i % 2 ? "K" : "k") + std::to_string(100000 + i * 31) + "'";
        } else if (name == "t_comp") {
          key = std::to_string(i % 37) + ", " + std::to_string(i);
        } else {
          key = std::to_string(i * 3 + 1);
        }
        auto or_null = [&](std::string text) { return chance(12) ? std::string("NULL") : text; };
        std::string row = "(" + key;
        row += ", " + or_null(std::to_string(number(0, 19)));
        row += ", " + or_null(std::to_string(number(-1000, 1000)));
        row += ", " + or_null(std::to_string(number(-500, 500)) + ".25");
        row += ", " + or_null(std::string("'") + kWords[rng() % std::size(kWords)] + "'");
        row += ", " + or_null("CAST('x" + std::to_string(number(0, 9)) + "' AS BLOB)");
        row += ", " + or_null("INTERVAL '" + std::to_string(number(-40, 40)) + " days " +
                              std::to_string(number(0, 23)) + " hours'");
        row += table.padded ? ", '" + std::string(150, static_cast<char>('a' + i % 26)) + "'" : ", NULL";
        if (added) {
          row += ", " + or_null(std::to_string(number(0, 9)));
          row += ", " + or_null(std::string("'") + kWords[rng() % std::size(kWords)] + "'");
          row += ", " + or_null(std::to_string(number(-50, 50)));
        }
        sql += (i == start ? "" : ", ") + row + ")";
      }
      ScriptOutcome out = connection_.execute_script(sql);
      ASSERT_FALSE(out.error) << out.error->message() << "\n in: " << sql.substr(0, 300);
    }
  }

  // Columns and rows, or the error message.
  // Each road gets its own text (a trailing comment): a cached statement's
  // result from another road's run would otherwise answer for it.
  std::string answer(const std::string& sql, std::string_view road, std::span<const Value> params = {}) {
    auto result = connection_.query(sql + " -- " + std::string(road), params);
    if (!result) return "error: " + result.error().message();
    std::string text;
    for (const std::string& c : result->columns) text += c + ",";
    text += "\n";
    for (const Row& row : result->rows) text += row_text(row) + "\n";
    return text;
  }

  // Every road and thread count against the general road on one thread.
  void expect_same_answers(const std::string& sql, const char* where, std::span<const Value> params = {}) {
    std::string general;
    tbb::task_arena one(1);
    one.execute([&] {
      set_fused_scans_enabled(false);
      select::set_row_folding_enabled(false);
      general = answer(sql, "general", params);
      select::set_row_folding_enabled(true);
    });
    for (int threads : {1, 8}) {
      tbb::task_arena arena(threads);
      std::string fused;
      arena.execute([&] {
        set_fused_scans_enabled(true);
        fused = answer(sql, threads == 1 ? "fused 1" : "fused 8", params);
      });
      EXPECT_EQ(fused, general) << where << ", " << threads << " threads: " << sql;
    }
    set_fused_scans_enabled(true);
  }
};

TEST_F(FusedScanDifferential, ParametersReachEveryChunkOfAnEvaluatedCount) {
  std::mt19937 rng(85);
  seed(kTables[4], rng);
  const std::string sql = "SELECT COUNT(*) FROM t_big WHERE g = $1 AND (n IS NULL OR n > $2 - 1)";
  const std::vector<std::vector<Value>> cases = {
      {Value::integer(3), Value::integer(2)}, {Value::integer(5), Value::integer(-9)},
      {Value(), Value::integer(2)},           {Value::real(2.5), Value::integer(0)},
      {Value::text("x"), Value::integer(1)},  {Value::integer(3)},
  };
  for (const std::vector<Value>& params : cases) expect_same_answers(sql, "parameters", params);
  const std::string wide = "SELECT COUNT(*) FROM t_big WHERE g >= $1 AND (n IS NULL OR n > $2)";
  for (const std::vector<Value>& params : cases) expect_same_answers(wide, "wide parameters", params);
}

TEST_F(FusedScanDifferential, FusedRoadsGiveTheGeneralRoadsAnswers) {
  std::mt19937 rng(20261214);
  for (const Table& table : kTables) seed(table, rng);
  {
    // The big table spans enough leaf pages for the parallel road.
    auto read = db_->txn_manager().begin_read();
    auto leaves = read->leaf_pages("t_big");
    ASSERT_TRUE(leaves);
    EXPECT_GE(leaves->size(), 256u);
  }
  for (const char* mode : {"snapshot", "BEGIN"}) {
    const bool in_transaction = std::string_view(mode) == "BEGIN";
    if (in_transaction) {
      run("BEGIN");
      // Uncommitted changes the statements must see.
      for (const Table& table : kTables) {
        const std::string t = table.name;
        run("DELETE FROM " + t + " WHERE g = 4");
        run("UPDATE " + t + " SET v = v + 1, g = NULL WHERE g = 6");
        run("INSERT INTO " + t + " (id" + (t == "t_comp" ? ", id2" : "") + ", g, v, s) VALUES (" +
            (t == "t_text" || t == "t_nocase" ? "'zz'" : "-5") + (t == "t_comp" ? ", 1" : "") + ", 99, 5, 'new')");
      }
    }
    for (const Table& table : kTables) {
      for (const char* statement : kStatements) {
        expect_same_answers(replace_all(statement, "{t}", table.name), mode);
      }
    }
    if (in_transaction) run("ROLLBACK");
  }
}


// A WHERE made of ANDed column tests is decided on stored bytes; the same
// clause with a term the stored-byte test cannot take (id = id, true on
// every row) is decided by the evaluator. Each runs twice, the second time
// on the connection's cached plan.
TEST_F(FusedScanDifferential, StoredByteConjunctionsAnswerAsTheEvaluator) {
  std::mt19937 rng(20261231);
  for (const Table& table : kTables) seed(table, rng);
  const char* clauses[] = {
      "g = 7 AND v > 10",
      "r > 0 AND g < 5 AND v <> 3",
      "v BETWEEN 0 AND 500 AND r <= 100.25",
      "d = 7 AND n > 2",
      "g % 3 = 1 AND v - 1 < 0 AND id >= 10",
      "r < 0 AND s = 'apple'",
      "e = 'zeta' AND g IS NOT NULL AND v > 0",
  };
  for (const Table& table : kTables) {
    for (const char* clause : clauses) {
      const std::string raw = std::string("SELECT * FROM ") + table.name + " WHERE " + clause;
      const std::string evaluated = raw + " AND id = id";
      const std::string expected = answer(evaluated, "evaluated");
      for (int run = 0; run < 2; ++run) EXPECT_EQ(answer(raw, "raw"), expected) << raw;
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
