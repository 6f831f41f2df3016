#include "common/read_budget.h"

namespace orvanta {

Result<void, StorageError> charge_read_budget(const ReadBudgetRef& budget, std::uint64_t n) {
  if (!budget) return {};
  std::uint64_t remaining = budget->remaining.load(std::memory_order_acquire);
  if (budget->max_value < n) {
    return std::unexpected(StorageError::ReadBudgetExceeded{n, budget->max_value, remaining});
  }
  for (;;) {
    if (remaining < n) {
      return std::unexpected(StorageError::ReadBudgetExceeded{n, budget->max_value, remaining});
    }
    if (budget->remaining.compare_exchange_weak(remaining, remaining - n,
                                                std::memory_order_acq_rel)) {
      return {};
    }
  }
}

}  // namespace orvanta
