#include "core/database_core.h"

#include <mutex>
#include <utility>

#include "common/internal_error.h"
#include "common/process_id.h"
#include "common/secret_buffer.h"
#include "core/atom_store_access.h"
#include "core/audit_errors.h"
#include "core/audit_history.h"
#include "core/background_builds.h"
#include "core/cancel_scope.h"
#include "core/engine_attach.h"
#include "core/extension_registry.h"
#include "core/key_erasure.h"
#include "core/key_slot_paths.h"
#include "core/owner_process.h"
#include "core/region_store_access.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {

std::shared_ptr<DatabaseCore> DatabaseCore::assemble(EngineParts parts) {
  return std::make_shared<DatabaseCore>(Token{}, std::move(parts));
}

DatabaseCore::DatabaseCore(Token, EngineParts parts)
    : txn_(std::move(parts.txn)),
      path_(std::move(parts.path)),
      key_file_path_(std::move(parts.key_file_path)),
      registry_(std::make_shared<ExtensionRegistry>()),
      builds_(std::make_shared<BackgroundBuilds>()),
      region_store_keys_(std::move(parts.region_store_keys)),
      region_store_(std::make_unique<RegionStoreAccess>(region_store_path(key_file_path_),
                                                        parts.file_id, region_store_keys_,
                                                        current_process_id())),
      atom_store_(std::make_unique<AtomStoreAccess>(atom_store_path(key_file_path_), parts.file_id,
                                                    region_store_keys_, current_process_id())),
      key_erasure_(std::make_unique<KeyErasure>()),
      file_id_(parts.file_id),
      owner_process_(current_process_id()) {
  key_file_.data_mac_key = parts.data_mac_key;
  key_file_.record = parts.key_file;
  registry_->with_lock([&](ExtensionRegistry::Locked& r) { r.put(kBackgroundBuildsKey, builds_); });
}

// The close, in this order: the background builds' leases (their jobs
// cancelled and waited for), "Database closed" (its failure is dropped), the
// transaction manager (unmaps, closes and unlocks the data file), the paths,
// the key-file data-MAC key, the audit sink, the registry, the region
// key-store keys, the key stores with the use maps and listener lists, the
// cancel slot. In a forked process the engine only lets go of its memory,
// mappings and descriptors: the audit sink is abandoned unclosed (closing can
// append, or remove a log it created), since the files belong to the parent.
DatabaseCore::~DatabaseCore() {
  builds_->close();
  if (current_process_id() != owner_process_) {
    (void)audit_.release();
    audit_backend_.reset();
  }
  if (audit_ != nullptr) (void)audit_->append(AuditEvent::DatabaseClosed, {});
  txn_.reset();
  std::string().swap(path_);
  std::string().swap(key_file_path_);
  secure_zero(key_file_.data_mac_key.data(), key_file_.data_mac_key.size());
  if (audit_ != nullptr) {
    audit_->close();
    audit_.reset();
  }
  audit_backend_.reset();
  registry_.reset();
  region_store_keys_.reset();
  region_store_.reset();
  atom_store_.reset();
  key_erasure_.reset();
  cancel_slot_.reset();
}

void DatabaseCore::defer_open_finish(std::unique_ptr<PendingOpen> pending) noexcept {
  pending_open_ = std::move(pending);
}

void DatabaseCore::abandon_audit() noexcept {
  if (audit_ != nullptr) audit_->close();
  audit_.reset();
  audit_backend_.reset();
}

std::unique_ptr<ReadTxn> DatabaseCore::begin_read() {
  std::unique_ptr<ReadTxn> txn = txn_->begin_read();
  txn->cancel_token = current_cancel_token();
  return txn;
}

Result<void, StorageError> DatabaseCore::check_process() const noexcept {
  return check_owner_process(owner_process_);
}

Result<std::unique_ptr<WriteTxn>, StorageError> DatabaseCore::begin_write() {
  ORV_CHECK(check_process());
  std::unique_ptr<WriteTxn> txn = ORV_TRY(txn_->begin_write(std::nullopt));
  if (txn == nullptr) unreachable("an unconditional writer has no generation mismatch");
  txn->cancel_token = current_cancel_token();
  return txn;
}

CancelTokenRef DatabaseCore::current_cancel_token() const {
  if (auto scoped = CancelScope::innermost(this)) return std::move(*scoped);
  if (!cancel_slot_set_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard guard(cancel_lock_);
  return cancel_slot_;
}

void DatabaseCore::set_cancel_token(CancelTokenRef token) {
  CancelTokenRef previous;
  {
    std::lock_guard guard(cancel_lock_);
    previous = std::exchange(cancel_slot_, std::move(token));
    cancel_slot_set_.store(cancel_slot_ != nullptr, std::memory_order_release);
  }
  // `previous` is released here, outside the lock.
}

Result<void, StorageError> DatabaseCore::append_audit(AuditEvent event,
                                                      std::span<const std::uint8_t> detail) {
  if (audit_ == nullptr) return {};
  ORV_CHECK(check_process());
  return audit_->append(event, detail);
}

Result<std::vector<AuditGenerationReport>, StorageError> DatabaseCore::audit_summary() const {
  if (audit_ == nullptr) return std::unexpected(audit_not_enabled());
  return audit_->verify_history(file_id_);
}

Result<AuditSegmentReport, StorageError> DatabaseCore::verify_audit_log() const {
  if (audit_ == nullptr) return std::unexpected(audit_not_enabled());
  return audit_->verify_live_segment();
}

std::optional<std::uint64_t> DatabaseCore::audit_entry_count() const {
  if (audit_ == nullptr) return std::nullopt;
  return audit_->entry_count();
}

Result<std::vector<std::string>, StorageError> DatabaseCore::named_tables() {
  auto descriptors = ORV_TRY(txn_->table_descriptors());
  std::vector<std::string> names;
  names.reserve(descriptors.size());
  for (auto& [name, descriptor] : descriptors) names.push_back(std::move(name));
  return names;
}

}  // namespace orvanta
