/*
 * Finishes an open or create in a fixed order: the audit sink is attached and installed, the key
 * file's policy flags are repaired, and the life-cycle event is appended last. The repair looks up
 * the sink through the core, so installation has to come before it. finish_open runs the same
 * sequence later, from the stored PendingOpen.
 */
#include "core/engine_attach.h"

#include <mutex>
#include <utility>

#include "core/database_core.h"
#include "core/key_file_io.h"
#include "crypto/key_file.h"
#include "txn/txn_manager.h"

namespace orvanta {

Result<void, StorageError> repair_format_policy(DatabaseCore& core) {
  if (core.in_memory() || !core.txn_manager().authenticated_slots_required()) return {};
  KeyFileState& state = core.key_file_state();
  std::lock_guard guard(state.lock);
  const std::uint16_t flags = state.record.flags;
  std::uint16_t bits = kKeyFileFlagDataMac;
  if (AuditSink* sink = core.audit_sink()) {
    // The log is upgraded before the flag is set, so a failed upgrade returns while the key file
    // still lacks the bit.
    if ((flags & kKeyFileFlagAuthenticatedSlots) == 0) ORV_CHECK(sink->upgrade());
    bits |= kKeyFileFlagAuthenticatedSlots;
  }
  // Bits are only added, never cleared. Flags 3 with bits 1 stay 3 and return here without a
  // write; flags 1 with bits 3 become 3 and the file is rewritten.
  if ((flags | bits) == flags) return {};
  const KeyFile repaired = state.record.set_flags_and_reseal(state.data_mac_key.span(), bits);
  std::optional<IoError> directory_error =
      ORV_TRY(write_key_file(core.key_file_path(), state, repaired));
  if (directory_error) {
    return std::unexpected(StorageError::DurabilityFailureAfterOperation{
        "authenticated format policy repair", std::move(*directory_error)});
  }
  return {};
}

Result<void, StorageError> finish_engine(DatabaseCore& core, KeyView audit_key,
                                         const EngineFinish& finish,
                                         std::unique_ptr<PreparedAuditLog> prepared) {
  // Read before `prepared` is moved away below; afterwards the pointer would be null and the event
  // would be appended twice.
  const bool recorded = prepared != nullptr;
  if (!core.in_memory() && finish.audit.enabled && finish.backend != nullptr) {
    const std::uint16_t flags = core.key_file_state().record.flags;
    AuditAttach request{core.path(),
                        finish.audit,
                        audit_key,
                        core.file_id(),
                        (flags & kKeyFileFlagAuthenticatedSlots) != 0,
                        core.txn_manager().authenticated_slots_required(),
                        core.txn_manager().stats().txn_id <= 1};
    std::unique_ptr<AuditSink> sink =
        recorded ? ORV_TRY(finish.backend->attach_prepared(request, std::move(prepared)))
                 : ORV_TRY(finish.backend->attach(request));
    core.install_audit(finish.backend, std::move(sink));
  }
  // The lambda gathers the failures of repair and append into one result, so that either one
  // reaches abandon_audit.
  auto finished = [&]() -> Result<void, StorageError> {
    ORV_CHECK(repair_format_policy(core));
    if (AuditSink* sink = core.audit_sink()) {
      if (!recorded) ORV_CHECK(sink->append(finish.event, finish.detail));
      sink->mark_established();
    }
    return {};
  }();
  // The engine's close must not record the end of a life whose start was not
  // recorded.
  if (!finished) core.abandon_audit();
  return finished;
}

Result<void, StorageError> DatabaseCore::finish_open() {
  if (!pending_open_) return {};
  // Moving the state out makes a second call return at once, and keeps the audit key alive until
  // finish_engine has returned.
  const std::unique_ptr<PendingOpen> pending = std::move(pending_open_);
  return finish_engine(*this, pending->audit_key.span(),
                       EngineFinish{pending->audit, pending->backend, AuditEvent::DatabaseOpened, {}});
}

}  // namespace orvanta
