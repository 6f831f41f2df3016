// AuditLog: the append-only, MAC-chained, rotating log of a database's
// life-cycle events (format in audit_format.h).
//
// Layer: core. Uses the durable-file helpers and the crypto layer's MACs.
//
// Contract. One AuditLog belongs to one open database. It is written only
// through append(), which holds the writer lock for the whole operation, so
// several threads may append. A log opened for an in-memory database or with
// auditing disabled is absent: every operation then succeeds doing nothing.
// The audit key is copied in and overwritten with zeros at close().
//
// Opening a database: AuditLog::open attaches the log (settling an
// interrupted rotation or upgrade, recovering the live segment or creating a
// fresh one). The caller then repairs its key-file policy (upgrade() when the
// key file does not yet require version 2), appends its initial event, and
// calls mark_established(). A fresh log that is closed before that is
// removed, so a database whose creation fails leaves no audit files.
//
// After a failure that may have left the files inconsistent the writer is
// poisoned: appends and upgrades are refused until the database is reopened,
// which settles the files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "core/audit_format.h"
#include "core/pending_file.h"
#include "crypto/secret_key.h"
#include "io/posix_file.h"

namespace orvanta {

struct AuditWriter;
struct AuditGenerationReport;
struct DirectoryListing;
struct AuditHistory;
struct RotationRecord;

// The audit part of the database builder's options.
struct AuditSettings {
  bool enabled = true;
  std::uint64_t size_limit = 10485760;  // bytes of live segment before rotation
  std::uint32_t max_rotated_files = 3;  // rotated generations kept; at least 1
};

// What the key file and the transaction manager ask of the log when opened.
struct AuditOpenPolicy {
  bool require_v2 = false;            // key-file policy bit 1: audit version 2 required
  bool authenticated_slots = false;   // commit slots must be authenticated
  // The database never committed past its first commit, so its log may be
  // the unfinished tail of its create (AuditLog::open).
  bool only_first_commit = false;
};

// One entry as read back from a segment.
struct AuditEntryRecord {
  std::vector<std::uint8_t> detail;
  std::vector<std::uint8_t> mac_input;  // length field through last detail byte
  std::uint64_t timestamp_ns = 0;
  std::uint64_t sequence = 0;
  MacTag tag{};
  std::uint64_t end = 0;  // file offset just past the entry
  std::uint16_t kind = 0;
};

// A segment's bytes read through a window: an entry is a few dozen bytes,
// read as two fields, and a read of its own per field cost a system call
// each (an open walks the whole live segment, up to its size limit). One walk
// uses a reader; the bytes it holds are those the file had when it read
// them, as for the entries walked before.
class AuditSegmentReader {
 public:
  // `file_size`: the size the walk takes the file to have.
  AuditSegmentReader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  int fd() const { return fd_; }
  // As read_exact_at_or_end: `dest` filled from `offset`, false when the
  // file ends first.
  Result<bool, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> dest);

 private:
  int fd_;
  std::uint64_t file_size_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
};

// The result of walking one segment's chain.
struct AuditSegmentReport {
  std::optional<std::uint64_t> chain_break_at;  // sequence at which the chain breaks
  std::uint64_t entries_verified = 0;           // from the segment start
  std::uint64_t header_count = 0;               // header entry_count, as stored
  bool chain_valid = true;                      // false exactly when chain_break_at is set
  std::optional<std::uint64_t> first_sequence;
  std::optional<std::uint64_t> last_sequence;   // first + verified - 1, wrapping
  AuditHeader header;
  MacTag final_tip{};                           // chain value after the last verified entry
};

// Generation files of a log path, ascending; `malformed` when a sibling name
// looked like a generation but was not a canonical, non-zero u32 naming a
// regular file, or when two names gave the same generation.
struct GenerationListing {
  struct Entry {
    std::string path;
    std::uint32_t generation;
  };
  std::vector<Entry> generations;
  bool malformed = false;
};

class AuditLog {
 public:
  // An absent log.
  AuditLog() noexcept;
  AuditLog(AuditLog&&) noexcept;
  AuditLog& operator=(AuditLog&&) noexcept;
  ~AuditLog();  // close()

  // Attaches the log of the database at `database_path` (none: in memory).
  static Result<AuditLog, StorageError> open(const AuditSettings& settings,
                                             const std::optional<std::string>& database_path,
                                             KeyView audit_key, std::uint64_t file_id,
                                             const AuditOpenPolicy& policy);
  // A new database's live log, holding its header and the event `kind` with
  // `detail` as its one entry, whole and flushed but not yet named
  // (pending_file.h, fault points "segment.*"): a create makes it before it
  // removes the remains of an unfinished one, so that only its naming is
  // left for afterwards. Refused as a fresh log at `log_path` would be.
  static Result<PendingFile, StorageError> prepare_fresh(const AuditSettings& settings,
                                                         const std::string& log_path,
                                                         KeyView audit_key, std::uint64_t file_id,
                                                         std::uint32_t version, std::uint16_t kind,
                                                         std::span<const std::uint8_t> detail);
  // Names a log made by prepare_fresh and attaches it. Like a log that an
  // open creates, it is removed again at close unless mark_established() is
  // called; a failure after the naming removes it at once.
  static Result<AuditLog, StorageError> publish_fresh(PendingFile file,
                                                      const AuditSettings& settings,
                                                      const std::string& log_path,
                                                      KeyView audit_key, std::uint64_t file_id,
                                                      bool require_v2);
  // Opens an existing live log and rebuilds the writer state.
  static Result<AuditLog, StorageError> recover(const std::string& log_path, std::uint64_t file_id,
                                                KeyView audit_key, const AuditSettings& settings,
                                                bool require_v2);
  // Succeeds only when no rotated or malformed generation of `log_path` remains.
  static Result<void, StorageError> create(const std::string& log_path);
  // The same, the log's directory read as `beside` lists it (read again
  // only when that listing does not hold every name of the log's).
  static Result<void, StorageError> create(const std::string& log_path,
                                           const DirectoryListing& beside);

  bool present() const noexcept { return writer_ != nullptr; }

  // Appends one event; synchronous (one full flush). Rotates first when the
  // live segment has entries and has reached the size limit.
  Result<void, StorageError> append(std::uint16_t kind, std::span<const std::uint8_t> detail);
  Result<void, StorageError> append(AuditEvent event, std::span<const std::uint8_t> detail) {
    return append(static_cast<std::uint16_t>(event), detail);
  }
  // The initial event is durable: the log is kept at close from now on.
  void mark_established() noexcept;
  // Removes a log that was never established, zeroes the key, closes the file.
  // Idempotent; errors are ignored.
  void close() noexcept;

  // The live header's entry_count minus the entries found when opened (0 when
  // not positive); none for an absent log.
  std::optional<std::uint64_t> entry_count() const;
  // Rewrites a version-1 live segment as version 2; false when already 2.
  Result<bool, StorageError> upgrade();
  // Verifies the live segment under the writer lock; an absent log is an
  // I/O error "audit logging is not enabled".
  Result<AuditSegmentReport, StorageError> verify_live_segment() const;
  // Opens every generation under the writer lock, so that no rotation runs
  // in the middle of the listing (audit_history.h); verify the result after
  // this returns. An absent log is an I/O error "audit logging is not enabled".
  Result<AuditHistory, StorageError> open_history() const;
  // The whole retained history checked as one chain bound to `file_id`: the
  // generations are opened (and the key copied) under the writer lock and
  // verified after it is released. One report per generation, in listing
  // order. An absent log is an I/O error "audit logging is not enabled".
  Result<std::vector<AuditGenerationReport>, StorageError> verify_history(
      std::uint64_t file_id) const;
  const std::string& path() const noexcept;
  std::uint32_t version() const noexcept;
  std::uint64_t last_sequence() const noexcept;
  bool poisoned() const noexcept;

  // ---- segment files (audit_writer.cpp) ----
  // Creates a segment holding only `header` (0600, exclusive, synced with its
  // directory); a failure leaves no file.
  static Result<FileDescriptor, StorageError> create_segment_file(const std::string& path,
                                                                  const AuditHeader& header);

  // Rewrites the live header's entry_count in place (no flush).
  Result<void, StorageError> write_header_count();

  // ---- reading and verification (audit_reader.cpp) ----
  // The entry at `offset`, or none when no valid entry starts there.
  static Result<std::optional<AuditEntryRecord>, StorageError> read_entries(
      AuditSegmentReader& reader, std::uint64_t offset, std::uint64_t file_size);
  static bool verify_entries(KeyView audit_key, const MacTag& chain,
                             std::span<const std::uint8_t> mac_input,
                             std::span<const std::uint8_t> stored_tag) noexcept;
  static Result<AuditSegmentReport, StorageError> verify_segment(const std::string& path,
                                                                 KeyView audit_key);
  static Result<AuditSegmentReport, StorageError> verify_segment_entries(int fd,
                                                                         std::uint64_t file_size,
                                                                         const AuditHeader& header,
                                                                         KeyView audit_key);
  // Refuses while a rotation or upgrade recovery is pending; checks nothing else.
  static Result<void, StorageError> verify(const std::string& log_path);
  // Reads and checks the 64-byte header of an open segment (magic, version).
  static Result<AuditHeader, StorageError> read_segment_header(int fd);
  // The same for the segment at `path`, whose damage (a file cut short of its
  // header, a header that is not one) and read errors are said with its name.
  static Result<AuditHeader, StorageError> read_named_segment_header(int fd, const std::string& path);

  // ---- generations and rotation (audit_generations.cpp, audit_rotation*.cpp) ----
  static Result<GenerationListing, StorageError> list_generations(const std::string& log_path);
  // The same from a listing of the log's directory that covers its names.
  static Result<GenerationListing, StorageError> list_generations(const std::string& log_path,
                                                                  const DirectoryListing& beside);
  // Settles whatever the rotation work directory holds.
  static Result<void, StorageError> read_rotation_state(const std::string& log_path,
                                                        KeyView audit_key);
  // Finishes a committed rotation: finish_committed_rotation, then
  // clear_rotation_journal.
  static Result<void, StorageError> complete_rotation(const std::string& log_path,
                                                      const std::string& work_path,
                                                      const RotationRecord& record);
  static Result<void, StorageError> finish_committed_rotation(const std::string& log_path,
                                                              const std::string& work_path,
                                                              const RotationRecord& record);
  static Result<void, StorageError> clear_rotation_journal(const std::string& log_path,
                                                           const std::string& work_path);
  // Puts every generation of an uncommitted rotation back home.
  static Result<void, StorageError> roll_back_rotation(const std::string& log_path,
                                                       const std::string& work_path,
                                                       const RotationRecord& prepared);
  // Removes a work directory that holds no journal.
  static Result<void, StorageError> discard_rotation_work(const std::string& log_path,
                                                          const std::string& work_path);
  // ---- upgrade (audit_upgrade.cpp) ----
  static Result<void, StorageError> recover_upgrade(const std::string& log_path);

 private:
  explicit AuditLog(std::unique_ptr<AuditWriter> writer) noexcept;

  // What every fresh log needs: a retention of at least one generation, no
  // rotation or upgrade left to settle, no rotated generation.
  static Result<void, StorageError> check_fresh(const AuditSettings& settings,
                                                const std::string& log_path, KeyView audit_key);
  static Result<AuditLog, StorageError> create_fresh(const AuditSettings& settings,
                                                     const std::string& log_path,
                                                     KeyView audit_key, std::uint64_t file_id,
                                                     std::uint32_t version);
  Result<void, StorageError> append_locked(std::uint16_t kind,
                                           std::span<const std::uint8_t> detail);
  Result<bool, StorageError> upgrade_locked();
  // Starts a new live segment and shifts the generations (audit_rotation.cpp).
  Result<void, StorageError> rotate();

  std::unique_ptr<AuditWriter> writer_;
};

// The offset of the next entry magic at or after `from`, searching in
// 8192-byte windows that overlap by 3 bytes; none at the end of the file.
Result<std::optional<std::uint64_t>, StorageError> find_next_entry_magic(int fd,
                                                                          std::uint64_t from,
                                                                          std::uint64_t file_size);
// Whether the bytes from `offset` to the end of the file can be what an
// interrupted append left: fewer than 4 bytes, or the start of an entry that
// the file ends inside of (the magic, and every field present consistent with
// a valid entry longer than what is there: its length, kind and detail
// length). Anything else after the last valid entry is damage: in particular
// a complete entry whose covered bytes changed, which no torn write makes.
Result<bool, StorageError> is_torn_append(int fd, std::uint64_t offset, std::uint64_t file_size);
// Removes `path` if present (it must be a regular file), then flushes its
// directory.
Result<void, StorageError> remove_file_durably(const std::string& path);

}  // namespace orvanta
