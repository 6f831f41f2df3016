#include "sql/session/read_budget_scope.h"

#include <vector>

namespace orvanta::sql::session {
namespace {

std::vector<ReadBudgetRef>& stack() {
  thread_local std::vector<ReadBudgetRef> budgets;
  return budgets;
}

}  // namespace

ReadBudgetScope::ReadBudgetScope(ReadBudgetRef budget) { stack().push_back(std::move(budget)); }

ReadBudgetScope::~ReadBudgetScope() {
  // Scopes are strictly nested on their thread, so the stack is never empty
  // here; a destructor must not throw, so an empty stack is left alone.
  if (!stack().empty()) stack().pop_back();
}

ReadBudgetRef innermost_read_budget() { return stack().empty() ? nullptr : stack().back(); }

}  // namespace orvanta::sql::session
