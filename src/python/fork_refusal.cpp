/*
 * Asks the core whether this process may use it and sets any refusal as the Python exception.
 */
#include "python/fork_refusal.h"

#include "core/database_core.h"
#include "python/errors.h"

namespace orvanta::python {

bool refused_in_fork(const DatabaseCore& core) {
  auto same = core.check_process();
  if (same) return false;
  raise(storage_error_to_py(same.error()));
  return true;
}

}  // namespace orvanta::python
