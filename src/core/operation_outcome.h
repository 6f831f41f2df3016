// How an operation that has already taken effect on disk reports what could
// not be confirmed afterwards, and the audit events that name a path.
//
// Layer: core. Once a new key file, key backup or copy is in place the
// operation never reports plain failure: the caller learns that it happened
// and which of its directory entry and its audit event could not be confirmed.
#pragma once

#include <optional>
#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "core/audit_format.h"

namespace orvanta {

class DatabaseCore;

// Success, or AuditFailureAfterOperation, DurabilityFailureAfterOperation or
// DurabilityAndAuditFailureAfterOperation naming `operation` (a constant text
// such as "passphrase change").
Result<void, StorageError> finish_operation(const char* operation,
                                            std::optional<IoError> durability,
                                            Result<void, StorageError> audit);

// Appends `event` with a path detail: u16 little-endian byte length, then the
// path as UTF-8 (invalid sequences replaced by U+FFFD); a path over 65535
// bytes is refused ("audit path detail exceeds 65535 bytes", invalid input).
Result<void, StorageError> append_path_event(DatabaseCore& core, AuditEvent event,
                                             const std::string& path);

}  // namespace orvanta
