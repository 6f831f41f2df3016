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

class SpillE2e : public SqlE2e {
 protected:
  ~SpillE2e() override {
    select::set_statement_memory_budget(0);
    select::set_spill_directory("");
  }

  // Whether `sql` under a tiny budget goes to a spill file: it fails when
  // the spill folder is missing.
  bool spills(const std::string& sql) {
    const std::string previous = select::set_spill_directory(kMissingSpillFolder);
    const std::string out = rows_under(sql + " -- missing folder", kSpillTinyBudget);
    select::set_spill_directory(previous);
    return out.find(fmt::format("spill file in '{}'", kMissingSpillFolder)) != std::string::npos;
  }

  // The rows of `sql` under `budget` (a comment makes each text its own,
  // past the result cache).
  std::string rows_under(const std::string& sql, std::size_t budget) {
    select::set_statement_memory_budget(budget);
    std::string out = rows(sql + fmt::format(" -- budget {}", budget));
    select::set_statement_memory_budget(0);
    return out;
  }
};

}  // namespace orvanta::sql::session::test
