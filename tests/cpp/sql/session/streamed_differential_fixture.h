// The fixture of the differential tests of the streamed join roads: seeded
// tables with NULLs, NaNs of either sign, a NOCASE column, INTEGER beside
// equal REAL values and values that overflow or fail to cast; each statement or write is run with
// row folding off (the materialising road) and then on, twice, and must give
// the same columns, rows in the same order, or the same error.
#pragma once

#include <random>
#include <span>
#include <string>
#include <string_view>

#include "sql/select/aggregate/group_fold.h"
#include "sql/session/executors.h"
#include "compiled_plan_test_support.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test::streamed {

// A write checked by the table it changes: each runs in its own
// transaction, rolled back after that table was read.
struct Write {
  const char* sql;
  const char* table;
};

class StreamedDifferential : public SqlE2e {
 protected:
  ~StreamedDifferential() override { select::set_row_folding_enabled(true); }

  void seed(std::mt19937& rng) {
    run("CREATE TABLE f (id INTEGER PRIMARY KEY, ck INTEGER, g INTEGER, v INTEGER, x REAL, big INTEGER, s TEXT)");
    run("CREATE TABLE c (id INTEGER PRIMARY KEY, g INTEGER, tk TEXT COLLATE NOCASE, w INTEGER, x REAL)");
    run("CREATE TABLE r (id INTEGER PRIMARY KEY, region TEXT, label TEXT)");
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto number = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    auto or_null = [&](std::string text) { return chance(10) ? std::string("NULL") : text; };
    // A REAL that is now and then a NaN, with or without the sign bit.
    auto or_nan = [&](std::string text) {
      if (!chance(12)) return text;
      return std::string(chance(50) ? "CAST('NaN' AS REAL)" : "-CAST('NaN' AS REAL)");
    };
    std::string sql = "INSERT INTO c VALUES ";
    for (int i = 0; i < 60; ++i) {
      sql += (i ? ", (" : "(") + std::to_string(i) + ", " + or_null(std::to_string(number(0, 6))) + ", " +
             or_null(std::string(chance(50) ? "'t" : "'T") + std::to_string(number(0, 12)) + "'") + ", " +
             or_null(std::to_string(number(0, 9))) + ", " + or_null(or_nan(std::to_string(number(0, 6)) + ".0")) + ")";
    }
    run(sql);
    run("INSERT INTO r VALUES (1, 'north', 'N'), (2, 'south', 'S'), (3, 'east', NULL), (4, 'up', 'U'), "
        "(5, 'north', 'N')");
    sql = "INSERT INTO f VALUES ";
    for (int i = 0; i < 400; ++i) {
      // `big` overflows when doubled; `s` is an integer's text, or not one.
      const std::string big = chance(2) ? "9000000000000000000" : std::to_string(number(0, 100));
      const std::string s = chance(50) ? "'" + std::to_string(number(0, 9)) + "'"
                                       : std::string(chance(50) ? "'t" : "'T") + std::to_string(number(0, 12)) + "'";
      sql += (i ? ", (" : "(") + std::to_string(i) + ", " + or_null(std::to_string(number(0, 70))) + ", " +
             or_null(std::to_string(number(0, 8))) + ", " + or_null(std::to_string(number(-200, 200))) + ", " +
             or_null(or_nan(std::to_string(number(0, 6)) + (chance(50) ? ".0" : ".5"))) + ", " + big + ", " + or_null(s) +
             ")";
    }
    run(sql);
  }

  // The statement through one connection, materialising then streamed;
  // the second streamed run of a text may take a compiled plan.
  void expect_same_answers(Connection& connection, std::string_view road, const std::string& sql,
                           const char* where) {
    select::set_row_folding_enabled(false);
    const std::string expected = render(connection, Query{sql, {}}, std::string(road) + " collected");
    select::set_row_folding_enabled(true);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(render(connection, Query{sql, {}}, std::string(road) + " streamed"), expected)
          << road << ", " << where << ", round " << round << ": " << sql;
    }
  }

  // What a write did: its outcome and the table it changed, then undone.
  std::string write_effect(Connection& connection, const Write& write) {
    if (auto begun = connection.execute("BEGIN"); !begun) return "begin: " + begun.error().message();
    std::string text;
    auto done = connection.execute(write.sql);
    if (!done) {
      text = "error: " + done.error().message();
    } else if (const auto* count = done->as_rows_affected()) {
      text = std::to_string(count->count) + " rows;";
    }
    text += render(connection, Query{std::string("SELECT * FROM ") + write.table + " ORDER BY id", {}});
    if (auto rolled = connection.execute("ROLLBACK"); !rolled) text += " rollback: " + rolled.error().message();
    return text;
  }

  // Every statement on the general road and the default one, over the seeded
  // tables as committed and inside a transaction that changed them.
  void expect_same_answers_everywhere(unsigned seed_value, std::span<const char* const> statements) {
    std::mt19937 rng(seed_value);
    seed(rng);
    auto general = Connection::open(db_, general_road_executors());
    ASSERT_TRUE(general);
    for (const char* mode : {"snapshot", "BEGIN"}) {
      const bool in_transaction = std::string_view(mode) == "BEGIN";
      if (in_transaction) {
        // Uncommitted changes the general connection's statements must see.
        ASSERT_FALSE(general
                         ->execute_script("BEGIN; DELETE FROM f WHERE g = 4; UPDATE c SET w = NULL WHERE id % 5 = 0;"
                                          "INSERT INTO f (id, ck, g, s) VALUES (-1, 3, 1, 't1')")
                         .error);
      }
      for (const char* statement : statements) {
        expect_same_answers(*general, "general", statement, mode);
        expect_same_answers(connection_, "default", statement, mode);
      }
      if (in_transaction) {
        ASSERT_FALSE(general->execute_script("ROLLBACK").error);
      }
    }
  }

  // Every write, on the general road and the default one, changes what it
  // changes with row folding off.
  void expect_same_write_effects(unsigned seed_value, std::span<const Write> writes) {
    std::mt19937 rng(seed_value);
    seed(rng);
    auto general = Connection::open(db_, general_road_executors());
    ASSERT_TRUE(general);
    for (const Write& write : writes) {
      for (Connection* connection : {&*general, &connection_}) {
        select::set_row_folding_enabled(false);
        const std::string expected = write_effect(*connection, write);
        select::set_row_folding_enabled(true);
        for (int round = 0; round < 2; ++round) {
          EXPECT_EQ(write_effect(*connection, write), expected) << "round " << round << ": " << write.sql;
        }
      }
    }
  }
};

}  // namespace orvanta::sql::session::test::streamed
