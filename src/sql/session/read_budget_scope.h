// Read budgets of the calling thread: a stack of shared byte budgets that
// bounded queries charge (Connection::query runs bounded while the stack is
// not empty, by its innermost budget).
//
// Layer: sql/session. Each thread has its own stack; budgets themselves are
// shared and their counters atomic.
#pragma once

#include "common/read_budget.h"

namespace orvanta::sql::session {

// Pushes a budget for the lifetime of the scope. Scopes nest and must be
// destroyed in reverse order on the thread that made them.
class ReadBudgetScope {
 public:
  explicit ReadBudgetScope(ReadBudgetRef budget);
  ~ReadBudgetScope();
  ReadBudgetScope(const ReadBudgetScope&) = delete;
  ReadBudgetScope& operator=(const ReadBudgetScope&) = delete;
};

// The innermost budget of the calling thread, or null.
ReadBudgetRef innermost_read_budget();

}  // namespace orvanta::sql::session
