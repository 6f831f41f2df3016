// The fixture of the spill differentials over statements the collected
// and in-memory roads answer: three tables whose values hold NULLs, NaN,
// -0.0, infinities, INT64's ends, ties, mixed-case texts and blobs, and the
// answers of one statement under each budget, with or without a spill folder.
#pragma once

#include <fmt/core.h>

#include <string>

#include "sql/select/aggregate/group_fold.h"
#include "spill_e2e_support.h"

namespace orvanta::sql::session::test {

class SpillDifferential : public SpillE2e {
 protected:
  static constexpr std::size_t kTinyBudget = kSpillTinyBudget;

  SpillDifferential() {
    run("CREATE TABLE a (id INTEGER PRIMARY KEY, fk INTEGER, v INTEGER, r DOUBLE PRECISION, s TEXT, "
        "n TEXT COLLATE NOCASE, b BLOB)");
    run("CREATE TABLE d (id INTEGER PRIMARY KEY, g INTEGER, name TEXT, w DOUBLE PRECISION)");
    run("CREATE TABLE e (id INTEGER PRIMARY KEY, k TEXT, x INTEGER)");
    // a: 3,000 rows whose fk takes every value below 350 (and NULL); v with
    // INT64's ends, r with NaN, infinities and -0.0, texts of mixed case,
    // blobs; ties on every key.
    std::string insert;
    for (int i = 0; i < 3000; ++i) {
      const std::string fk = i % 43 == 0 ? "NULL" : std::to_string((i * 11) % 350);
      insert += fmt::format("{}({}, {}, {})", insert.empty() ? "INSERT INTO a VALUES " : ", ", i, fk,
                            spill_row_cells(i));
    }
    run(insert);
    // d: ids 0..259, which a's fk reaches, and 400..439, which it does
    // not; a's fk 260..349 finds no row.
    insert.clear();
    for (int i = 0; i < 300; ++i) {
      const int id = i < 260 ? i : 140 + i;
      const std::string w = i % 11 == 0  ? "CAST('Infinity' AS DOUBLE PRECISION)"
                            : i % 13 == 0 ? "-0.0"
                            : i % 7 == 0  ? "NULL"
                                          : fmt::format("{}.5", i % 9);
      const std::string name = i % 17 == 0 ? "NULL" : fmt::format("'{}{}'", i % 2 == 0 ? "Dim" : "dim", i % 40);
      insert += fmt::format("{}({}, {}, {}, {})", insert.empty() ? "INSERT INTO d VALUES " : ", ", id,
                            i % 5 == 0 ? "NULL" : std::to_string(i % 6), name, w);
    }
    run(insert);
    // e: a small third item joined on a text key.
    insert.clear();
    for (int i = 0; i < 60; ++i) {
      insert += fmt::format("{}({}, 'Dim{}', {})", insert.empty() ? "INSERT INTO e VALUES " : ", ", i, i % 45, i);
    }
    run(insert);
  }
  ~SpillDifferential() override { select::set_row_folding_enabled(true); }

  // The answer of the collected road: every joined row held, then the
  // pipeline.
  std::string collected(const std::string& sql) {
    select::set_row_folding_enabled(false);
    std::string out = rows_under(sql, 0, "collected");
    select::set_row_folding_enabled(true);
    return out;
  }

};

}  // namespace orvanta::sql::session::test
