// The last step of every open and create: attach the audit log, bring the key
// file's format-policy flags into line with the data file, hand the
// secure-delete option to the transaction manager, and record the life-cycle
// event. A failure drops the half-built engine, which runs the ordinary close.
//
// Layer: core.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/audit_sink.h"
#include "crypto/secret_key.h"

namespace orvanta {

class DatabaseCore;

struct EngineFinish {
  AuditSettings audit;
  std::shared_ptr<AuditBackend> backend;  // null: no audit log
  bool secure_delete = false;
  AuditEvent event = AuditEvent::DatabaseOpened;
  std::span<const std::uint8_t> detail;
};

Result<std::shared_ptr<DatabaseCore>, StorageError> finish_engine(
    std::shared_ptr<DatabaseCore> core, const DatabaseKeys& keys, const EngineFinish& finish);

// Authenticated-format policy repair: when the data file requires
// authenticated commit slots, sets key-file flag bit 0 (and bit 1 once the
// audit log is in the authenticated format) and rewrites the key file if a
// bit changed.
Result<void, StorageError> repair_format_policy(DatabaseCore& core);

}  // namespace orvanta
