// The runtime-bound check of stored expressions, installed by the front end.
#include <atomic>

#include "sql/value/value_extensions.h"

namespace orvanta::sql::ext {
namespace {

// Constant-initialised, so an installer running during static initialisation
// of another file never sees it unset later.
constinit std::atomic<RuntimeBoundCheck> g_check{nullptr};

}  // namespace

void install_runtime_bound_check(RuntimeBoundCheck check) noexcept { g_check.store(check, std::memory_order_release); }

bool expr_has_runtime_bound_columns(const Expr& expr) {
  const RuntimeBoundCheck check = g_check.load(std::memory_order_acquire);
  return check != nullptr && check(expr);
}

}  // namespace orvanta::sql::ext
