/*
 * Renders storage errors as text and folds two of them into one I/O error, first failure first.
 */
#include "core/audit_errors.h"

#include <fmt/core.h>

namespace orvanta {

std::string audit_failure_text(const StorageError& error) {
  if (const auto* io = error.get_if<StorageError::Io>()) return io->error.display();
  return error.message();
}

// The format string is checked only at run time: one that asks for more than two arguments makes
// fmt throw.
StorageError audit_compound_error(const char* format_with_two_slots, const StorageError& first,
                                  const StorageError& second) {
  return audit_io_error(IoErrorKind::Other,
                        fmt::format(fmt::runtime(format_with_two_slots), audit_failure_text(first),
                                    audit_failure_text(second)));
}

}  // namespace orvanta
