// DatabaseBuilder: the options of one open or create, and the three ways an
// engine comes into being: open an existing database file, create a new one,
// or create an in-memory database. Each consumes the builder.
//
// Layer: core. Everything above the core (SQL, memory engine, sync, the
// shell, the Python module) fills a builder and only ever sees the finished
// DatabaseCore.
//
// On any failure nothing stays open or locked, every transient key is zeroed,
// and a create removes every file it made (newest first).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"
#include "core/audit_sink.h"
#include "crypto/passphrase_kdf.h"
#include "txn/sync_mode.h"

namespace orvanta {

class DatabaseCore;

// The most pages a page cache may be asked for: 2^34 pages of 8 KiB fill the
// 2^47-byte address space of a process. The cache's bookkeeping for every
// page is allocated at open: past this bound it never could be, and near
// 2^64 pages its size would overflow.
inline constexpr std::uint64_t kMaxCacheSize = std::uint64_t{1} << 34;

class DatabaseBuilder {
 public:
  // A builder for the database file at `path` (empty: in-memory) with the
  // defaults of every front end.
  explicit DatabaseBuilder(std::string path);
  DatabaseBuilder(DatabaseBuilder&&) noexcept = default;
  DatabaseBuilder& operator=(DatabaseBuilder&&) noexcept = default;

  // Copies the passphrase into a fresh wiping buffer; the previous one is
  // wiped and released first.
  DatabaseBuilder& passphrase(std::span<const std::uint8_t> bytes);

  std::string path;
  std::optional<std::string> key_file;  // absent: path + ".orvanta-keys"
  AuditSettings audit;
  std::uint64_t cache_size = 256;                              // pages, 1 to kMaxCacheSize
  std::uint32_t pbkdf2_iterations = kPbkdf2DefaultIterations;  // new key files, kdf 1
  KdfId kdf = KdfId::Argon2id;                                 // new key files only
  bool region_keys = false;                               // keep the region and atom key-store keys
  bool secure_delete = false;                             // handed to the transaction manager
  Argon2Profile argon2_profile = Argon2Profile::Desktop;  // new key files, kdf 0
  SyncMode sync_mode = SyncMode::Full;
  // Where the audit log lives; default_audit_backend() unless replaced.
  std::shared_ptr<AuditBackend> audit_backend;

  const std::optional<SecretBuffer>& passphrase_bytes() const noexcept { return passphrase_; }

  // Opens the existing database file and its key file.
  Result<std::shared_ptr<DatabaseCore>, StorageError> open() &&;
  // Opens as open() does but leaves its last step, the audit log's attach
  // with "Database opened", to DatabaseCore::finish_open(): for a front end
  // whose open goes on above the core (the SQL catalog load) and can still
  // fail there. An engine dropped before finish_open() has changed no file
  // and recorded nothing.
  Result<std::shared_ptr<DatabaseCore>, StorageError> open_pending() &&;
  // Creates a new database file, key file and audit log; refuses while any
  // side file of the database exists.
  Result<std::shared_ptr<DatabaseCore>, StorageError> create() &&;
  // An in-memory database: no key file, no audit log, no file at all.
  Result<std::shared_ptr<DatabaseCore>, StorageError> create_in_memory() &&;

 private:
  // Moves the passphrase out of the builder (after validation), so that it is
  // wiped when the operation returns, on every path, even while the caller
  // keeps the builder object itself.
  SecretBuffer take_passphrase();

  std::optional<SecretBuffer> passphrase_;
};

// The builder's key file path, or path + ".orvanta-keys".
std::string key_file_path(const DatabaseBuilder& builder);

}  // namespace orvanta
