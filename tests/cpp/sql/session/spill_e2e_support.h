// Statements run past a tiny statement memory budget, for the spill tests:
// the rows under a given budget, and whether a statement reaches a spill file.
#pragma once

#include <fmt/core.h>

#include <string>

#include "sql/select/spill/statement_memory.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {

// A budget that a few dozen rows pass.
inline constexpr std::size_t kSpillTinyBudget = 4096;

// A spill folder that does not exist: any spill fails, naming it.
inline constexpr const char* kMissingSpillFolder = "/nonexistent-orvanta-spill-folder";

// The cells "v, r, s, n, b" of row i of a spill table: v in 97 values with
// NULLs and INT64's ends (ties on every key), r with NaN, -Infinity, -0.0
// and NULL, texts of mixed case (n under NOCASE), two-byte blobs.
inline std::string spill_row_cells(int i) {
  const std::string v = i % 41 == 0   ? "NULL"
                        : i % 53 == 0 ? "-9223372036854775808"
                        : i % 59 == 0 ? "9223372036854775807"
                                      : std::to_string((i * 7919) % 97 - 48);
  const std::string r = i % 17 == 0   ? "CAST('NaN' AS DOUBLE PRECISION)"
                        : i % 19 == 0 ? "CAST('-Infinity' AS DOUBLE PRECISION)"
                        : i % 23 == 0 ? "-0.0"
                        : i % 29 == 0 ? "NULL"
                                      : fmt::format("{}.25", (i * 104729) % 211 - 100);
  const std::string s = i % 31 == 0 ? "NULL" : fmt::format("'{}{}'", (i % 3 == 0 ? "Row" : "row"), (i * 31) % 500);
  const std::string n = fmt::format("'{}{}'", (i % 2 == 0 ? "Name" : "nAME"), i % 13);
  const std::string b = i % 37 == 0 ? "NULL" : fmt::format("'\\x{:02x}{:02x}'::BYTEA", i % 7, (i * 13) % 256);
  return fmt::format("{}, {}, {}, {}, {}", v, r, s, n, b);
}

class SpillE2e : public SqlE2e {
 protected:
  ~SpillE2e() override {
    select::set_statement_memory_budget(0);
    select::set_spill_directory("");
  }

  // The answer of `sql` under `budget` with the spill folder missing: a
  // spill fails, naming it.
  std::string without_folder(const std::string& sql, std::size_t budget = kSpillTinyBudget) {
    const std::string previous = select::set_spill_directory(kMissingSpillFolder);
    std::string out = rows_under(sql, budget, "missing folder");
    select::set_spill_directory(previous);
    return out;
  }
  static bool names_spill_file(const std::string& out) {
    return out.find(fmt::format("spill file in '{}'", kMissingSpillFolder)) != std::string::npos;
  }
  // Whether `sql` under `budget` goes to a spill file.
  bool spills(const std::string& sql, std::size_t budget = kSpillTinyBudget) {
    return names_spill_file(without_folder(sql, budget));
  }

  // The rows of `sql` under `budget` (a comment, with `tag`, makes each text
  // its own, past the statement caches).
  std::string rows_under(const std::string& sql, std::size_t budget, const std::string& tag = "") {
    select::set_statement_memory_budget(budget);
    std::string out = rows(sql + fmt::format(" -- budget {} {}", budget, tag));
    select::set_statement_memory_budget(0);
    return out;
  }
};

}  // namespace orvanta::sql::session::test
