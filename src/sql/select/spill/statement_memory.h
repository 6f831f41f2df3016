// The memory a statement's sorts, groupings and window partitions may hold
// before they spill to a temporary file, and the folder that file goes to.
//
// Layer: sql/select. Both are process-wide settings read when a statement
// starts a sort; tests lower the budget to a few kilobytes to force spills on
// small tables. The folder is the one named by set_spill_directory, else the
// TMPDIR of the environment, else /tmp.
#pragma once

#include <cstddef>
#include <string>

namespace orvanta::sql::select {

inline constexpr std::size_t kDefaultStatementMemoryBudget = std::size_t{64} << 20;

// The largest LIMIT + OFFSET that the top-k roads keep in a heap or a
// buffer of their own (a buffer holds up to four times as many rows); a
// larger one sorts through the spilling sorter instead.
inline constexpr std::size_t kLargestHeldTopK = 16384;

// Bytes (as the heap holds them) of rows one sort holds in memory. Setting
// returns the previous budget; 0 stands for the default.
std::size_t statement_memory_budget() noexcept;
std::size_t set_statement_memory_budget(std::size_t bytes) noexcept;

// The folder spill files are made in. Setting returns the previous setting
// (empty: the default folder).
std::string spill_directory();
std::string set_spill_directory(std::string directory);

}  // namespace orvanta::sql::select
