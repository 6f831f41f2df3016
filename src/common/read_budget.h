// ReadBudget: a byte budget shared by every holder of one read-limit scope.
// Storage code only charges it when it materialises a value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

struct ReadBudget {
  std::uint64_t max_value = 0;            // largest single value, in bytes
  std::atomic<std::uint64_t> remaining{0};  // bytes still allowed; lowered by compare-and-swap
};

using ReadBudgetRef = std::shared_ptr<ReadBudget>;

// Charges `n` bytes. No budget: success. A length above `max_value` or above
// `remaining` is ReadBudgetExceeded{n, max_value, remaining} and leaves
// `remaining` untouched.
Result<void, StorageError> charge_read_budget(const ReadBudgetRef& budget, std::uint64_t n);
// Charges `n` bytes against `remaining` alone, for a charge that is not one
// value (a result row): refused, untouched, only when n is above `remaining`.
Result<void, StorageError> charge_read_total(const ReadBudgetRef& budget, std::uint64_t n);

}  // namespace orvanta
