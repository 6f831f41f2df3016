// The last step of every open and create: attach the audit log, bring the key
// file's format-policy flags into line with the data file, and record the
// life-cycle event. On failure the engine is left without an audit log (a log
// the attach created is removed, and nothing more is appended) and the caller
// drops it.
//
// An open can leave this step to DatabaseCore::finish_open() (see
// DatabaseBuilder::open_pending()): the engine then keeps a PendingOpen.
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
  AuditEvent event = AuditEvent::DatabaseOpened;
  std::span<const std::uint8_t> detail;
};

// `prepared`: the log a create prepared (AuditBackend::prepare_log), its
// event already recorded; null otherwise.
Result<void, StorageError> finish_engine(DatabaseCore& core, KeyView audit_key,
                                         const EngineFinish& finish,
                                         std::unique_ptr<PreparedAuditLog> prepared = nullptr);

// What an open left to DatabaseCore::finish_open(): the audit settings and
// backend, and a copy of the audit key (wiped with it).
struct PendingOpen {
  AuditSettings audit;
  std::shared_ptr<AuditBackend> backend;
  SecretKey32 audit_key;
};

// Authenticated-format policy repair: when the data file requires
// authenticated commit slots, sets key-file flag bit 0 (and bit 1 once the
// audit log is in the authenticated format) and rewrites the key file if a
// bit changed.
Result<void, StorageError> repair_format_policy(DatabaseCore& core);

}  // namespace orvanta
