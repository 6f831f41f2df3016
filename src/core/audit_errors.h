// Error values of the audit log, built in one place.
//
// Layer: core.
#pragma once

#include <string>

#include "common/io_error.h"
#include "common/storage_error.h"

namespace orvanta {

// StorageError::Io with a kind and the log's own text.
inline StorageError audit_io_error(IoErrorKind kind, std::string message) {
  return StorageError(IoError::custom(kind, std::move(message)));
}
inline StorageError audit_invalid_data(std::string message) {
  return audit_io_error(IoErrorKind::InvalidData, std::move(message));
}
// Asked of an engine without an audit log (in memory, or audit off).
inline StorageError audit_not_enabled() {
  return audit_io_error(IoErrorKind::Other, "audit logging is not enabled");
}
// The text of a failure as it appears inside a compound message: an I/O
// error's own text, otherwise the storage error's message.
std::string audit_failure_text(const StorageError& error);
// An error of the Other kind, "<what> failed (<first>); <second-part> (<second>)".
StorageError audit_compound_error(const char* format_with_two_slots, const StorageError& first,
                                  const StorageError& second);

}  // namespace orvanta
