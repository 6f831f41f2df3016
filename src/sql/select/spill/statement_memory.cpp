#include "sql/select/spill/statement_memory.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "common/process_environment.h"

namespace orvanta::sql::select {

namespace {

std::atomic<std::size_t> g_budget{kDefaultStatementMemoryBudget};
std::mutex g_directory_mutex;
std::string g_directory;  // guarded by g_directory_mutex; empty: the default

}  // namespace

std::size_t statement_memory_budget() noexcept { return g_budget.load(std::memory_order_relaxed); }

std::size_t set_statement_memory_budget(std::size_t bytes) noexcept {
  return g_budget.exchange(bytes == 0 ? kDefaultStatementMemoryBudget : bytes, std::memory_order_relaxed);
}

std::string spill_directory() {
  {
    const std::lock_guard<std::mutex> lock(g_directory_mutex);
    if (!g_directory.empty()) return g_directory;
  }
  // Read once per spill file, through the gate that no change of the
  // environment meets; a relative folder would follow the working directory.
  const std::optional<std::string> tmpdir = environment_variable("TMPDIR");
  if (tmpdir && tmpdir->starts_with('/')) return *tmpdir;
  return "/tmp";
}

std::string set_spill_directory(std::string directory) {
  const std::lock_guard<std::mutex> lock(g_directory_mutex);
  return std::exchange(g_directory, std::move(directory));
}

}  // namespace orvanta::sql::select
