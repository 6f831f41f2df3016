// DatabaseCore: the one shared engine of an open database, file-backed or in
// memory. It owns the transaction manager (and through it the page I/O, the
// data file and its lock), the key-file state, the audit sink, the extension
// registry, the region and atom key stores with their use tracking and
// erasure bookkeeping, and the engine-wide cancel token. Every upper layer holds it by
// std::shared_ptr; the close runs when the last reference goes, on whichever
// thread drops it. There is no explicit close and no closed-but-alive state.
//
// Layer: core. Built by DatabaseBuilder (database_builder.h); the passphrase,
// key-backup, backup and compaction operations live in their own files.
//
// Lock order, where an operation holds several: maintenance lock, key-file
// state lock, audit writer lock (inside the sink); and maintenance lock,
// region-store lock, atom-store lock. The cancel-slot lock is held only to
// copy or replace one reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "buffer/byte_lock.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "core/audit_sink.h"
#include "core/erasure_listeners.h"
#include "core/use_tracking.h"
#include "crypto/key_file.h"
#include "crypto/key_wrap.h"
#include "crypto/secret_key.h"

namespace orvanta {

class AtomStoreAccess;
class BackgroundBuilds;
class ExtensionRegistry;
class KeyErasure;
class ReadTxn;
class RegionStoreAccess;
class TxnManager;
class WriteTxn;
struct AtomSlotRef;
struct AtomSlotReservation;
struct IntegrityReport;
struct PendingOpen;
struct KeySlotRecord;
struct RegionSlotEntry;
struct RegionSlotReservation;
struct SlotErasure;

// The key file as the engine last read or wrote it, and the key that seals
// its MAC. Guarded by `lock`, which serialises every reader and writer of the
// key file of this engine.
struct KeyFileState {
  ByteLock lock;
  SecretKey32 data_mac_key;  // derive_keyfile_mac_key(page MAC key); zeroed at close
  KeyFile record;
};

// Everything an open or create hands to the engine it assembles.
struct EngineParts {
  std::unique_ptr<TxnManager> txn;
  std::string path;           // empty for an in-memory database
  std::string key_file_path;  // empty for an in-memory database
  SecretKey32 data_mac_key;
  KeyFile key_file;
  std::uint64_t file_id = 0;
  std::optional<KeyMaterial64> region_store_keys;  // only with region_keys
};

class DatabaseCore : public std::enable_shared_from_this<DatabaseCore> {
  struct Token {  // only assemble() constructs
    explicit Token() = default;
  };

 public:
  // Wraps the parts in a shared engine with no audit sink and a fresh
  // extension registry.
  static std::shared_ptr<DatabaseCore> assemble(EngineParts parts);

  DatabaseCore(Token, EngineParts parts);
  ~DatabaseCore();
  DatabaseCore(const DatabaseCore&) = delete;
  DatabaseCore& operator=(const DatabaseCore&) = delete;

  // ---- owning process ----
  // ForkedProcess when called in a process forked from the one that opened
  // the engine. A fork copies the engine but not the right to write its
  // file: both processes would commit from their own memory, each
  // overwriting the other's commits.
  Result<void, StorageError> check_process() const noexcept;

  // ---- transactions ----
  // A read transaction carrying the token in force on this thread. Never fails.
  std::unique_ptr<ReadTxn> begin_read();
  // The write transaction, carrying the token in force; the manager's refusals
  // (WriteTransactionActive, ReopenRequired, ...) are returned unchanged, and
  // ForkedProcess in a forked process.
  Result<std::unique_ptr<WriteTxn>, StorageError> begin_write();

  // ---- cancellation ----
  // The innermost scoped token for this engine on the calling thread, else
  // the engine's own token, else null.
  CancelTokenRef current_cancel_token() const;
  // Replaces the engine-wide token (null clears it). Transactions already
  // begun keep the token they started with.
  void set_cancel_token(CancelTokenRef token);

  // ---- shared state ----
  std::shared_ptr<ExtensionRegistry> extensions() const { return registry_; }
  // The engine's index builds beside the calls; also in the extension
  // registry under kBackgroundBuildsKey. The close waits for their leases.
  BackgroundBuilds& background_builds() const noexcept { return *builds_; }
  static constexpr const char* kBackgroundBuildsKey = "orvanta:background-builds";
  TxnManager& txn_manager() noexcept { return *txn_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& key_file_path() const noexcept { return key_file_path_; }
  bool in_memory() const noexcept { return path_.empty(); }
  std::uint64_t file_id() const noexcept { return file_id_; }
  KeyFileState& key_file_state() noexcept { return key_file_; }
  // The region key-store keys; none unless the database was opened with
  // region_keys.
  const std::optional<KeyMaterial64>& region_store_keys() const noexcept {
    return region_store_keys_;
  }
  // The one-byte lock held by backup, compaction and the memory engine's key
  // lifecycle (erasures, unsealing reads, re-embedding steps).
  ByteLock& maintenance_lock() noexcept { return maintenance_lock_; }
  // The memory engine's write lock: every memory writer takes it after the
  // maintenance lock and gives it back before that one.
  ByteLock& memory_write_lock() noexcept { return memory_write_lock_; }
  // Counts the memory engine's sealed writes, one for the whole database:
  // writers advance it by one (fetch-add), caches of decrypted atoms compare it
  // with the value they were built at.
  std::atomic<std::uint64_t>& memory_write_generation() noexcept {
    return memory_write_generation_;
  }
  // The region and atom key stores beside the key file, opened lazily by
  // their first use; without region keys they refuse with RegionKeysDisabled.
  // Reached directly for their locks (backup and compaction copy the files)
  // and for the memory engine's use of the atom store's primitives.
  RegionStoreAccess& region_store() noexcept { return *region_store_; }
  AtomStoreAccess& atom_store() noexcept { return *atom_store_; }

  // ---- region and atom key stores (database_key_stores.cpp) ----
  // Opens or creates the region store and makes a slot Live for `region_id`.
  Result<RegionSlotReservation, StorageError> reserve_region_slot(std::uint64_t region_id,
                                                                  const WrappedKey& wrapped_key);
  // The current record of one region slot, whatever its state.
  Result<KeySlotRecord, StorageError> read_region_slot(std::uint32_t slot);
  // One result per slot; fails as a whole only when the file or its header
  // cannot be read.
  Result<std::vector<Result<KeySlotRecord, StorageError>>, StorageError> read_region_slots(
      std::span<const std::uint32_t> slots);
  // Every Live region slot, in ascending slot order; never creates the file.
  Result<std::vector<RegionSlotEntry>, StorageError> region_slots();
  // The region key behind a wrapped key; takes no lock and reads no file.
  Result<SecretKey32, StorageError> unwrap_region_key(
      std::span<const std::uint8_t, kWrappedKeySize> wrapped_key) const;
  // Creates the atom store if needed and keeps `wrapped_key` Live for `owner`.
  Result<AtomSlotReservation, StorageError> store_atom_key(std::uint64_t owner,
                                                           const WrappedKey& wrapped_key);
  // The records of the listed atom slots (at least one), in order; the first
  // slot error fails the call.
  Result<std::vector<KeySlotRecord>, StorageError> read_atom_slots(
      std::span<const std::uint32_t> slots);
  // One result per atom slot; fails only when the file or its header cannot
  // be read.
  Result<std::vector<Result<KeySlotRecord, StorageError>>, StorageError>
  read_atom_slots_for_maintenance(std::span<const std::uint32_t> slots);

  // ---- key use and crypto-erasure (forwarded to the engine's KeyErasure) ----
  // Region uses: the memory engine holds one for every region operation and
  // gives it back with release_region_use; nothing ever waits on them.
  void acquire_region_use(std::uint64_t region_id);
  void release_region_use(std::uint64_t region_id);
  bool region_in_use(std::uint64_t region_id) const;
  // Holds every listed atom (at least one) until the guard goes; the guard
  // keeps this engine alive.
  AtomUseGuard acquire_atom_uses(std::span<const std::uint64_t> atom_ids);
  // AtomInUse with the first held id of the list, in list order.
  Result<void, StorageError> atoms_in_use(std::span<const std::uint64_t> atom_ids) const;
  // The atom ids held at this moment, in no particular order.
  std::vector<std::uint64_t> atom_uses_snapshot() const;
  // Registration drops dead entries, then appends a weak reference.
  void add_region_listener(const std::shared_ptr<RegionListener>& listener);
  void add_atom_listener(const std::shared_ptr<AtomListener>& listener);
  // The values the live listeners return, in list order; called with no
  // engine lock held.
  std::vector<DeferredValue> notify_region_listeners(std::uint64_t region_id);
  std::vector<DeferredValue> notify_atom_listeners(std::span<const std::uint64_t> atom_ids);
  // The same notification, not made yet: one deferred call per live atom
  // listener, which tells it about `atom_ids` when the value is released.
  // Callers that erase keys under a lock of their own queue these and
  // release them after unlocking.
  std::vector<DeferredValue> erase_notifications(std::span<const std::uint64_t> atom_ids);
  // Destroys one region key in the region store (RegionInUse while it has
  // users); the region listeners' values land in `context`.
  Result<void, StorageError> erase_region_slot(ListenerContext& context, std::uint32_t slot,
                                               std::uint64_t region_id,
                                               std::uint64_t generation);
  // Destroys a batch of atom keys in the atom store (AtomInUse while any is
  // held); one entry per destroyed key, in list order.
  Result<std::vector<SlotErasure>, StorageError> erase_atom_slots(
      ListenerContext& context, std::span<const AtomSlotRef> items);
  // The key-lifecycle counter: raised once before and once after every
  // key-store step of an erasure, so that caches of decrypted data recorded
  // at another value are rebuilt. The memory engine raises it the same way
  // around its own key-changing paths.
  std::uint64_t key_lifecycle() const noexcept;
  std::atomic<std::uint64_t>& key_lifecycle_counter() noexcept;

  // ---- audit ----
  bool has_audit() const noexcept { return audit_ != nullptr; }
  // Appends an event; succeeds without doing anything when there is no sink.
  Result<void, StorageError> append_audit(AuditEvent event, std::span<const std::uint8_t> detail);
  // Installs the backend and the sink attached by the builder (once, before
  // the engine is shared).
  void install_audit(std::shared_ptr<AuditBackend> backend, std::unique_ptr<AuditSink> sink) {
    audit_backend_ = std::move(backend);
    audit_ = std::move(sink);
  }
  AuditSink* audit_sink() noexcept { return audit_.get(); }
  // Closes and drops a sink whose initial event was not recorded: nothing is
  // appended, and a log its attach created is removed.
  void abandon_audit() noexcept;
  // Keeps the last step of an open for finish_open() (the builder, once,
  // before the engine is shared).
  void defer_open_finish(std::unique_ptr<PendingOpen> pending) noexcept;
  // The last step of an open that DatabaseBuilder::open_pending() left: the
  // audit log's attach, the key file's policy repair and "Database opened".
  // Does nothing when no step is pending. On failure the engine stays without
  // an audit log and the caller drops it.
  Result<void, StorageError> finish_open();
  // The live audit segment's chain, verified under the audit writer's lock;
  // an I/O error "audit logging is not enabled" without an audit log.
  Result<AuditSegmentReport, StorageError> verify_audit_log() const;
  // One verification report per audit generation, the whole history checked
  // as one chain bound to this database's file_id; an I/O error "audit
  // logging is not enabled" without an audit log.
  Result<std::vector<AuditGenerationReport>, StorageError> audit_summary() const;
  // The audit header-count shortfall recorded when the log was opened; none
  // without an audit log.
  std::optional<std::uint64_t> audit_entry_count() const;
  // Where this database's audit logs live; null without audit.
  AuditBackend* audit_backend() noexcept { return audit_backend_.get(); }

  // ---- sync identity (node_id.cpp) ----
  // This database's 64-bit sync node id, stored big-endian under a reserved
  // key of the default tree; created at random (one write transaction) when
  // missing, never changed afterwards. A stored value of another length than 8
  // bytes is DatabaseCorrupted and is never replaced.
  Result<std::uint64_t, StorageError> node_id();

  // ---- named trees ----
  // The names of every named tree of the committed state, in directory order.
  Result<std::vector<std::string>, StorageError> named_tables();

  // ---- key file operations (passphrase_change.cpp, key_backup_export.cpp) ----
  Result<void, StorageError> change_passphrase(std::span<const std::uint8_t> old_passphrase,
                                               std::span<const std::uint8_t> new_passphrase);
  Result<bool, StorageError> verify_passphrase(std::span<const std::uint8_t> passphrase);
  Result<void, StorageError> export_key_backup(std::span<const std::uint8_t> passphrase,
                                               std::span<const std::uint8_t> backup_passphrase,
                                               const std::string& destination);
  // The key-file step of the one-way format upgrade: replaces the key file at
  // `key_file_path` with `record`, which becomes the engine's current record.
  Result<void, StorageError> upgrade_format(const std::string& key_file_path,
                                            const KeyFile& record);

  // ---- integrity check (database_integrity.cpp) ----
  // Checks the database as it lies in the file under the token in force on
  // this thread, then (unless `quiet`) appends "Integrity check performed"
  // with the number of issues; findings are in the report, not errors.
  Result<IntegrityReport, StorageError> check_integrity(bool quiet = false);

  // ---- copies (database_copy.cpp) ----
  Result<void, StorageError> backup(const std::string& destination);
  Result<void, StorageError> compact(const std::string& destination);

 private:
  std::unique_ptr<TxnManager> txn_;
  std::string path_;
  std::string key_file_path_;
  KeyFileState key_file_;
  std::shared_ptr<AuditBackend> audit_backend_;
  std::unique_ptr<AuditSink> audit_;
  std::unique_ptr<PendingOpen> pending_open_;  // see finish_open()
  std::shared_ptr<ExtensionRegistry> registry_;
  std::shared_ptr<BackgroundBuilds> builds_;
  std::optional<KeyMaterial64> region_store_keys_;
  std::unique_ptr<RegionStoreAccess> region_store_;
  std::unique_ptr<AtomStoreAccess> atom_store_;
  std::unique_ptr<KeyErasure> key_erasure_;  // use maps, listener lists, lifecycle counter
  mutable ByteLock cancel_lock_;
  CancelTokenRef cancel_slot_;
  // Whether cancel_slot_ holds a token: every statement asks, and while the
  // slot is empty the answer is read without taking cancel_lock_ (whose line
  // would otherwise move between the cores of concurrent readers).
  std::atomic<bool> cancel_slot_set_{false};
  ByteLock maintenance_lock_;
  ByteLock memory_write_lock_;
  std::atomic<std::uint64_t> memory_write_generation_{0};
  std::uint64_t file_id_;
  std::int64_t owner_process_;  // current_process_id() at open
};

}  // namespace orvanta
