/*
 * Charges bytes to a shared budget without a lock; both entry points end in one compare-and-swap
 * loop, and a refused charge subtracts nothing.
 */
#include "common/read_budget.h"

namespace orvanta {

namespace {

Result<void, StorageError> take(ReadBudget& budget, std::uint64_t n, std::uint64_t remaining) {
  for (;;) {
    if (remaining < n) {
      return std::unexpected(StorageError::ReadBudgetExceeded{n, budget.max_value, remaining});
    }
    // A failed exchange reloads `remaining`, so the limit is tested again: with 100 left and two
    // charges of 60, the loser sees 40 and is refused.
    if (budget.remaining.compare_exchange_weak(remaining, remaining - n, std::memory_order_acq_rel)) {
      return {};
    }
  }
}

}  // namespace

Result<void, StorageError> charge_read_budget(const ReadBudgetRef& budget, std::uint64_t n) {
  if (!budget) return {};
  const std::uint64_t remaining = budget->remaining.load(std::memory_order_acquire);
  if (budget->max_value < n) {
    return std::unexpected(StorageError::ReadBudgetExceeded{n, budget->max_value, remaining});
  }
  return take(*budget, n, remaining);
}

Result<void, StorageError> charge_read_total(const ReadBudgetRef& budget, std::uint64_t n) {
  if (!budget) return {};
  return take(*budget, n, budget->remaining.load(std::memory_order_acquire));
}

}  // namespace orvanta
