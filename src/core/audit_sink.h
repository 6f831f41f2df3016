// AuditSink: the narrow face of the audit log that the engine calls, and
// AuditBackend: how the engine finds, creates and settles the log beside a
// database path.
//
// Layer: core. The engine never sees the log's format: it hands over an event
// kind with its detail bytes and learns only success or a StorageError. An
// in-memory database, and a file database with audit off, have no sink.
//
// Contract: a sink is thread-safe (appends serialise on its own writer lock)
// and is closed exactly once, by the engine, after its last append. A log
// created by the attach that produced the sink is removed again at close
// unless mark_established() was called first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/audit_format.h"
#include "core/audit_log.h"
#include "crypto/secret_key.h"

namespace orvanta {

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Appends one event; the detail is at most 65535 bytes.
  virtual Result<void, StorageError> append(AuditEvent event,
                                            std::span<const std::uint8_t> detail) = 0;
  // The initial event of this attach is durable: from now on the log is kept
  // at close even if the attach created it.
  virtual void mark_established() noexcept = 0;
  // Brings the log to the current (authenticated) format; a no-op when it is.
  virtual Result<void, StorageError> upgrade() = 0;
  // The live header's entry count minus the entries found when the log was
  // opened (0 when not positive). The count is not authenticated: a shortfall
  // hints at truncation, it proves nothing.
  virtual std::optional<std::uint64_t> entry_count() const = 0;
  // Verifies the live segment's chain under the writer lock (refused while a
  // rotation or upgrade recovery is pending).
  virtual Result<AuditSegmentReport, StorageError> verify_live_segment() const = 0;
  // Verifies the whole retained history as one chain bound to `file_id`; one
  // report per generation, in listing order.
  virtual Result<std::vector<AuditGenerationReport>, StorageError> verify_history(
      std::uint64_t file_id) const = 0;
  // Finishes the log: wipes its key and closes its file. Cannot fail.
  virtual void close() noexcept = 0;
};

// What the engine knows when it attaches the log of a file database.
struct AuditAttach {
  const std::string& database_path;
  AuditSettings settings;
  KeyView audit_key;
  std::uint64_t file_id = 0;
  bool require_v2 = false;           // key-file flag bit 1: a version-2 log is required
  bool authenticated_slots = false;  // the data file requires authenticated commit slots
  bool only_first_commit = false;    // the database never committed past its first commit
};

// A new database's log made by AuditBackend::prepare_log, not yet attached.
class PreparedAuditLog {
 public:
  virtual ~PreparedAuditLog() = default;
};

class AuditBackend {
 public:
  virtual ~AuditBackend() = default;
  // Opens the existing log beside the database, or creates a fresh one.
  virtual Result<std::unique_ptr<AuditSink>, StorageError> attach(const AuditAttach& request) = 0;
  // For a create: the new log with its first event `event` already recorded,
  // made before the create removes anything it replaces, so that a lack of
  // space fails the create first. Null when the backend prepares nothing
  // (attach() then makes the log and the engine records the event).
  virtual Result<std::unique_ptr<PreparedAuditLog>, StorageError> prepare_log(
      const AuditAttach&, AuditEvent, std::span<const std::uint8_t>) {
    return std::unique_ptr<PreparedAuditLog>();
  }
  // Attaches a log that prepare_log made (its first event recorded).
  virtual Result<std::unique_ptr<AuditSink>, StorageError> attach_prepared(
      const AuditAttach& request, std::unique_ptr<PreparedAuditLog>) {
    return attach(request);
  }
  // Refuses while rotated or malformed generations of the log path remain, so
  // that a new database never inherits an old history.
  virtual Result<void, StorageError> check_can_create(const std::string& database_path) = 0;
  // The same for a caller that has listed the database's directory already
  // (a copy's destination): a backend with files there reads that listing.
  virtual Result<void, StorageError> check_can_create(const std::string& database_path,
                                                      const DirectoryListing&) {
    return check_can_create(database_path);
  }
  // Key-file restore under the authenticated policy: settles interrupted
  // rotations and upgrades, validates and upgrades an existing log (or checks
  // that a fresh one could be created) with the default settings.
  virtual Result<void, StorageError> settle_for_restore(const std::string& database_path,
                                                        KeyView audit_key, std::uint64_t file_id,
                                                        bool require_v2) = 0;
};

// The backend file databases use unless a builder names another.
std::shared_ptr<AuditBackend> default_audit_backend();

}  // namespace orvanta
