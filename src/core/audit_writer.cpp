// The audit log writer: attaching a log when a database opens, recovering the
// writer state from an existing live segment, appending, closing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "common/endian.h"
#include "common/never_destroyed.h"
#include "common/storage_error.h"
#include "core/audit_errors.h"
#include "core/audit_log.h"
#include "core/audit_writer_state.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "core/side_files.h"
#include "crypto/keyed_mac.h"

namespace orvanta {
namespace {

// The sequence and the entry count each stop at this value: adding one would wrap an unsigned
// counter to 0 and start numbering again from entries already used.
constexpr std::uint64_t kMaxAuditCounter = std::numeric_limits<std::uint64_t>::max();

StorageError zero_retention() {
  return audit_io_error(IoErrorKind::InvalidInput, "audit max_rotated_files must be at least 1");
}

StorageError no_live_file() {
  return audit_invalid_data("audit writer has no live file; reopen the database");
}

// Writes at a given offset without moving the file position, so the next entry still goes where
// the last one ended. pwrite may take only part of the buffer: if it takes 3 of 8 bytes, the next
// turn writes the remaining 5 at offset + 3. An empty buffer succeeds without a call.
Result<void, IoError> write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal arrived before anything was written; done is unchanged, so the same range is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // Zero bytes taken would leave done where it is and the loop would spin, so it counts as a
    // failure.
    if (n == 0)
      return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Scans the live segment from its header on; tags are not checked here (the
// verifier does that), only the entry framing.
struct ScanResult {
  std::uint64_t entries = 0;
  std::uint64_t last_sequence = 0;
  MacTag chain_tip{};
  std::uint64_t valid_end = kAuditHeaderSize;  // end of the last valid entry
};

// Reads entry by entry, stepping over stretches that do not parse, and keeps the sequence and tag
// of the last entry that does. With no readable entry the result holds zero entries, sequence 0,
// the tip given as chain_start and a valid_end just after the header.
Result<ScanResult, StorageError> scan_live_segment(int fd, std::uint64_t size,
                                                   const MacTag& chain_start) {
  ScanResult scan;
  scan.chain_tip = chain_start;
  AuditSegmentReader reader(fd, size);
  std::uint64_t offset = kAuditHeaderSize;
  while (offset < size) {
    auto entry = ORV_TRY(AuditLog::read_entries(reader, offset, size));
    if (entry) {
      scan.last_sequence = entry->sequence;
      scan.chain_tip = entry->tag;
      ++scan.entries;
      // The next entry is looked for where this one ends. Only a readable entry moves valid_end,
      // so after the loop everything past it is unreadable.
      scan.valid_end = offset = entry->end;
      continue;
    }
    // The search starts one byte on; starting at offset itself could find the same magic again and
    // never advance. Finding a magic does not prove an entry, so the loop parses there and
    // searches again if that fails.
    auto next = ORV_TRY(find_next_entry_magic(fd, offset + 1, size));
    if (!next) break;
    offset = *next;
  }
  return scan;
}

// A torn last entry (what an interrupted append leaves) is cut off; other
// bytes after the last entry are not the writer's to judge and stay, a
// complete entry that was damaged among them, for verification to report.
Result<void, StorageError> cut_torn_tail(int fd, std::uint64_t size, std::uint64_t valid_end) {
  // The file ends with its last readable entry, or with its bare header: nothing to cut.
  if (size <= valid_end) return {};
  if (!ORV_TRY(is_torn_append(fd, valid_end, size))) return {};
  ORV_CHECK(set_file_length(fd, valid_end));
  // Flushed here so that the shorter length is on disk before a new entry is written from that
  // point.
  ORV_CHECK(full_sync(fd));
  return {};
}

// The sequence to continue from when the live segment has no entries: the
// last sequence of the newest older generation that has entries, after
// checking each generation passed on the way.
Result<std::uint64_t, StorageError> resume_sequence(const std::string& log, KeyView key,
                                                    std::uint64_t file_id,
                                                    const AuditHeader& live) {
  GenerationListing listing = ORV_TRY(AuditLog::list_generations(log));
  // The list must run 0, 1, 2 and so on, with 0 the live log. A list of 0, 1, 3 is refused:
  // generation 2 might have held the sequence sought. The emptiness test must come before front().
  bool contiguous = !listing.malformed && !listing.generations.empty() &&
                    listing.generations.front().generation == 0;
  for (std::size_t i = 1; contiguous && i < listing.generations.size(); ++i)
    contiguous = listing.generations[i].generation == listing.generations[i - 1].generation + 1;
  if (!contiguous)
    return std::unexpected(
        audit_invalid_data("audit generations are missing, malformed, or non-contiguous"));
  // Walks from the newest rotated file to older ones, with newer holding the header of the file
  // just after the one being checked. Suppose the live log and generation 1 are empty and
  // generation 2 ends at sequence 57: generation 1 is checked and passed, 57 is returned, and the
  // next append writes 58.
  AuditHeader newer = live;
  for (std::size_t i = 1; i < listing.generations.size(); ++i) {
    AuditSegmentReport report =
        ORV_TRY(AuditLog::verify_segment(listing.generations[i].path, key));
    if (!report.chain_valid || report.header.file_id != file_id)
      return std::unexpected(
          audit_invalid_data("cannot resume sequence from an invalid audit predecessor"));
    // A current-version header carries the final tip of the segment before it, which ties the two
    // files together. The link is compared only when both headers have that version.
    if (newer.version == kAuditVersionCurrent && report.header.version == kAuditVersionCurrent &&
        !constant_time_eq32(newer.predecessor_seed, report.final_tip))
      return std::unexpected(
          audit_invalid_data("audit predecessor seed does not match the older segment tip"));
    // The first generation with entries decides, since sequences only grow; anything older is left
    // unread.
    if (report.last_sequence) return *report.last_sequence;
    newer = report.header;
  }
  // No generation holds an entry, so the first append will get sequence 1.
  return std::uint64_t{0};
}

}  // namespace

AuditLog::AuditLog() noexcept = default;
AuditLog::AuditLog(std::unique_ptr<AuditWriter> writer) noexcept : writer_(std::move(writer)) {}
// The moved-from log is left with a null writer_, so its destructor closes nothing and only one
// object owns the file.
AuditLog::AuditLog(AuditLog&&) noexcept = default;
// The log held so far is closed first, which also deletes its files if it was never established.
// Without the self-assignment test, close would destroy the very writer about to be moved.
AuditLog& AuditLog::operator=(AuditLog&& other) noexcept {
  if (this != &other) {
    close();
    writer_ = std::move(other.writer_);
  }
  return *this;
}
AuditLog::~AuditLog() { close(); }

const std::string& AuditLog::path() const noexcept {
  // A reference is returned, so a log without a writer needs a string that outlives the call; this
  // one also stays usable during static destruction.
  static const NeverDestroyed<std::string> none;
  return writer_ ? writer_->path : *none;
}
std::uint32_t AuditLog::version() const noexcept { return writer_ ? writer_->version : 0; }
std::uint64_t AuditLog::last_sequence() const noexcept {
  return writer_ ? writer_->last_sequence : 0;
}
bool AuditLog::poisoned() const noexcept { return writer_ && writer_->poisoned; }

namespace {

// An error of the system's about the live log said with its name.
StorageError about_log(IoError error, std::string_view verb, const std::string& log_path) {
  return StorageError(naming_file(std::move(error), verb, log_path));
}

// A live log of no bytes was left by a create killed between making it under
// its name and its one write (the road of a file system without hard links
// or a rename that never replaces; elsewhere a log appears whole). On that
// road a power cut can also keep the name, and the size, of the log's first
// writes without their bytes: a log of zeros, or one shorter than its header,
// beside a database that never committed past its first commit is that
// create's unfinished tail. None holds anything of a log, so it is taken for
// missing: removed, for a fresh one to be made. (A later commit, or an open,
// is only ever recorded in a log that was whole.)
Result<bool, IoError> remove_unwritten_log(const std::string& log_path, bool create_tail) {
  // Returns true when the log was removed and its path is free, and false when the file must be
  // treated as a real log. An empty file always counts as unwritten; a short or all-zero one does
  // so only when create_tail says the database is in that early state.
  auto opened = open_regular_file(log_path, false);
  if (!opened) return std::unexpected(naming_file(std::move(opened.error()), "cannot open", log_path));
  FileDescriptor fd = std::move(*opened);
  const std::uint64_t length = ORV_TRY(file_length(fd.get()));
  bool unwritten = length == 0;
  if (!unwritten && create_tail)
    unwritten = length < kAuditHeaderSize || ORV_TRY(bytes_all_zero(fd.get(), 0, length));
  // Removal goes by name while the examination went by descriptor, so the name must still lead to
  // the file examined; otherwise another file would be deleted.
  if (!unwritten || !path_names_file(log_path, fd.get())) return false;
  ORV_CHECK(remove_regular_file(log_path));
  // Makes the removal durable before the caller creates a new log under the same name.
  ORV_CHECK(fsync_parent_dir(log_path));
  return true;
}

}  // namespace

Result<FileDescriptor, StorageError> AuditLog::create_segment_file(const std::string& path,
                                                                   const AuditHeader& header) {
  // Whole or absent: a crash never leaves a log whose header is missing or torn.
  FileDescriptor fd = ORV_TRY(create_whole_file(path, encode_audit_header(header), "segment"));
  return fd;
}

namespace {

// Passes an empty listing or one with generation 0 alone. Any rotated file would sit behind the
// fresh log as its predecessor, though the fresh log does not continue from it.
Result<void, StorageError> only_live_generation(const GenerationListing& listing) {
  bool only_live = !listing.malformed;
  for (const auto& entry : listing.generations) only_live = only_live && entry.generation == 0;
  if (!only_live)
    return std::unexpected(audit_invalid_data(
        "cannot create a new audit log while retained or malformed rotated generations remain"));
  return {};
}

}  // namespace

// Makes no file: it only checks that no rotated generations stand beside the path. The other
// overload does the same from a directory listing the caller already has.
Result<void, StorageError> AuditLog::create(const std::string& log_path) {
  return only_live_generation(ORV_TRY(list_generations(log_path)));
}

Result<void, StorageError> AuditLog::create(const std::string& log_path,
                                            const DirectoryListing& beside) {
  return only_live_generation(ORV_TRY(list_generations(log_path, beside)));
}

namespace {

// A failed naming of a fresh log. Nothing was at the path a moment ago, and
// no other engine works on this database while it is held locked: a file
// there now is someone else's.
StorageError fresh_log_naming_error(const std::string& log_path, StorageError error) {
  // Only an AlreadyExists error is reworded; any other error is passed through as it came.
  const auto* io = error.get_if<StorageError::Io>();
  if (io == nullptr || io->error.kind != IoErrorKind::AlreadyExists) return error;
  return StorageError(IoError::custom(
      IoErrorKind::AlreadyExists,
      fmt::format("audit log {} appeared while the database was being created or opened, "
                  "and is not this database's: move it aside and try again",
                  log_path)));
}

}  // namespace

// The checks shared by both ways of making a log. They create no log, and the retention setting is
// tested before the disk is looked at.
Result<void, StorageError> AuditLog::check_fresh(const AuditSettings& settings,
                                                 const std::string& log_path, KeyView audit_key) {
  if (settings.max_rotated_files == 0) return std::unexpected(zero_retention());
  ORV_CHECK(read_rotation_state(log_path, audit_key));
  if (ORV_TRY(path_exists(audit_upgrade_image_path(log_path))))
    return std::unexpected(
        audit_invalid_data("an incomplete audit upgrade exists beside the new audit path"));
  return create(log_path);
}

// Builds header and first entry in one buffer, so that the log can appear under its name with the
// entry already in it. publish_fresh then gives it that name and opens it.
Result<PendingFile, StorageError> AuditLog::prepare_fresh(const AuditSettings& settings,
                                                          const std::string& log_path,
                                                          KeyView audit_key, std::uint64_t file_id,
                                                          std::uint32_t version, std::uint16_t kind,
                                                          std::span<const std::uint8_t> detail) {
  ORV_CHECK(check_fresh(settings, log_path, audit_key));
  if (detail.size() > kAuditMaxDetail)
    return std::unexpected(
        audit_io_error(IoErrorKind::InvalidInput, "audit entry detail exceeds 65535 bytes"));
  AuditHeader header;
  header.version = version;
  header.file_id = file_id;
  header.created_ns = audit_now_ns();
  // Must agree with the single entry added below: recover compares this count with the entries it
  // finds and would otherwise record a shortfall.
  header.entry_count = 1;
  const auto encoded = encode_audit_header(header);
  std::vector<std::uint8_t> bytes(encoded.begin(), encoded.end());
  // The first entry, chained from the header's tag(0), as append writes it.
  const std::vector<std::uint8_t> m = audit_mac_input(audit_now_ns(), 1, kind, detail);
  const MacTag tag = audit_entry_tag(audit_key, header.chain_start(), m);
  std::uint8_t magic[4];
  store_u32_le(magic, kAuditEntryMagic);
  // The same order as write_entry uses: magic, authenticated bytes, tag. The scan in recover
  // relies on that framing, and on reading sequence 1 here the writer continues with 2.
  bytes.insert(bytes.end(), magic, magic + sizeof magic);
  bytes.insert(bytes.end(), m.begin(), m.end());
  bytes.insert(bytes.end(), tag.begin(), tag.end());
  return PendingFile::prepare(log_path, bytes, "segment");
}

Result<AuditLog, StorageError> AuditLog::publish_fresh(PendingFile file,
                                                       const AuditSettings& settings,
                                                       const std::string& log_path,
                                                       KeyView audit_key, std::uint64_t file_id,
                                                       bool require_v2) {
  // The descriptor in named stays open to the end of the function, so a failed recovery can tell
  // whether the path still leads to the file named here.
  auto named = std::move(file).publish(log_path);
  if (!named) {
    return std::unexpected(
        fresh_log_naming_error(log_path, StorageError(std::move(named.error()))));
  }
  // The writer's state is read back from the file itself, through the same path as any existing
  // log, so chain tip, sequence and count match what is on disk.
  auto log = recover(log_path, file_id, audit_key, settings, require_v2);
  if (!log) {
    // The named log is taken away again when it cannot be opened, but only if the path still names
    // it. Failures here are ignored in favour of the recovery error.
    if (path_names_file(log_path, named->get()) && ::unlink(log_path.c_str()) == 0)
      (void)fsync_parent_dir(log_path);
    return std::unexpected(std::move(log.error()));
  }
  // Until mark_established is called, closing deletes this log, so an abandoned database creation
  // leaves none behind.
  log->writer_->discard_on_close = true;
  return std::move(*log);
}

// Makes a log holding only a header, unlike prepare_fresh, and fills in the writer directly rather
// than scanning the file. Sequence and entry count keep their initial 0, so the first append
// writes entry 1.
Result<AuditLog, StorageError> AuditLog::create_fresh(const AuditSettings& settings,
                                                      const std::string& log_path,
                                                      KeyView audit_key, std::uint64_t file_id,
                                                      std::uint32_t version) {
  ORV_CHECK(check_fresh(settings, log_path, audit_key));
  AuditHeader header;
  header.version = version;
  header.file_id = file_id;
  header.created_ns = audit_now_ns();
  auto created = create_segment_file(log_path, header);
  if (!created)
    return std::unexpected(fresh_log_naming_error(log_path, std::move(created.error())));
  FileDescriptor fd = std::move(*created);

  auto w = std::make_unique<AuditWriter>();
  w->path = log_path;
  w->size_limit = settings.size_limit;
  w->max_rotated_files = settings.max_rotated_files;
  w->audit_key = SecretKey32(audit_key);
  w->file_id = file_id;
  w->created_ns = header.created_ns;
  w->version = version;
  w->fd = std::move(fd);
  w->discard_on_close = true;
  return AuditLog(std::move(w));
}

Result<AuditLog, StorageError> AuditLog::open(const AuditSettings& settings,
                                              const std::optional<std::string>& database_path,
                                              KeyView audit_key, std::uint64_t file_id,
                                              const AuditOpenPolicy& policy) {
  // With auditing off, or a database without a path, the result has no writer: append then
  // succeeds and writes nothing.
  if (!settings.enabled || !database_path) return AuditLog();
  const std::string log_path = audit_log_path(*database_path);
  ORV_CHECK(read_rotation_state(log_path, audit_key));
  if (ORV_TRY(path_exists(log_path))) {
    // An existing file is either an unfinished creation, removed so that a fresh log can follow,
    // or a log to recover. Damage in a real log must end as an error from recover, never as a
    // silent replacement.
    auto removed = remove_unwritten_log(log_path, policy.only_first_commit);
    if (!removed)
      return std::unexpected(about_log(std::move(removed.error()), "cannot examine", log_path));
    if (!*removed) return recover(log_path, file_id, audit_key, settings, policy.require_v2);
  }
  // Either policy flag is enough to choose the current version; the legacy one is used only when
  // both are false.
  const std::uint32_t version = policy.require_v2 || policy.authenticated_slots
                                    ? kAuditVersionCurrent
                                    : kAuditVersionLegacy;
  return create_fresh(settings, log_path, audit_key, file_id, version);
}

// Rebuilds the writer from an existing live log: settle unfinished rotation and upgrade work,
// check the header, scan the entries, cut a torn end, then fill in the state. Used at open and for
// a log just published.
Result<AuditLog, StorageError> AuditLog::recover(const std::string& log_path,
                                                 std::uint64_t file_id, KeyView audit_key,
                                                 const AuditSettings& settings, bool require_v2) {
  if (settings.max_rotated_files == 0) return std::unexpected(zero_retention());
  ORV_CHECK(read_rotation_state(log_path, audit_key));
  // Comes before the open, so the descriptor is taken from whatever the path names once the
  // upgrade is settled.
  ORV_CHECK(recover_upgrade(log_path));

  auto opened = open_regular_file(log_path, true);
  if (!opened) return std::unexpected(about_log(std::move(opened.error()), "cannot open", log_path));
  FileDescriptor fd = std::move(*opened);
  AuditHeader header = ORV_TRY(read_named_segment_header(fd.get(), log_path));
  // The log carries the identifier of its database; a different one means the file belongs to
  // another.
  if (header.file_id != file_id) return std::unexpected(StorageError(StorageError::KeyFileMismatch{}));
  if (require_v2 && header.version != kAuditVersionCurrent)
    return std::unexpected(audit_invalid_data(
        "audit-log downgrade detected: this database requires a v2 audit header"));

  std::uint64_t size = ORV_TRY(file_length(fd.get()));
  ScanResult scan = ORV_TRY(scan_live_segment(fd.get(), size, header.chain_start()));
  ORV_CHECK(cut_torn_tail(fd.get(), size, scan.valid_end));

  auto w = std::make_unique<AuditWriter>();
  w->path = log_path;
  w->size_limit = settings.size_limit;
  w->max_rotated_files = settings.max_rotated_files;
  w->audit_key = SecretKey32(audit_key);
  w->chain_tip = scan.chain_tip;
  w->last_sequence = scan.last_sequence;
  w->segment_entries = scan.entries;
  // An empty live segment, as right after a rotation, says nothing of earlier numbering, so the
  // sequence comes from the older generations. Starting at 0 would reuse numbers.
  if (scan.entries == 0)
    w->last_sequence = ORV_TRY(resume_sequence(log_path, audit_key, file_id, header));
  w->file_id = header.file_id;
  w->created_ns = header.created_ns;
  w->version = header.version;
  // A header count of 10 with 8 entries found gives 2. A count of 9 with 10 found gives 0, as
  // happens when a crash falls between writing an entry and rewriting the count; the test also
  // keeps the unsigned subtraction from wrapping. The next append overwrites the header count, so
  // the difference is kept here.
  w->history_shortfall =
      header.entry_count > scan.entries ? header.entry_count - scan.entries : 0;
  ORV_TRY(seek_to_end(fd.get()));
  w->fd = std::move(fd);
  return AuditLog(std::move(w));
}

Result<void, StorageError> AuditLog::append(std::uint16_t kind,
                                            std::span<const std::uint8_t> detail) {
  if (!writer_) return {};
  std::lock_guard guard(writer_->lock);
  return append_locked(kind, detail);
}

namespace {

// Writes one framed entry at the end of the live file and flushes it.
Result<void, StorageError> write_entry(int fd, std::span<const std::uint8_t> mac_input,
                                       const MacTag& tag) {
  // Three writes and one flush: a crash in between can leave a partial entry, which the next open
  // handles in cut_torn_tail, while a failure that returns is undone by the caller with
  // truncate_back.
  std::uint8_t magic[4];
  store_u32_le(magic, kAuditEntryMagic);
  ORV_CHECK(fault_point("append.write_magic"));
  ORV_CHECK(write_all(fd, magic));
  ORV_CHECK(fault_point("append.write_body"));
  ORV_CHECK(write_all(fd, mac_input));
  ORV_CHECK(fault_point("append.write_tag"));
  ORV_CHECK(write_all(fd, tag));
  ORV_CHECK(fault_point("append.sync"));
  ORV_CHECK(full_sync(fd));
  return {};
}

Result<void, StorageError> truncate_back(int fd, std::uint64_t length) {
  ORV_CHECK(fault_point("append.rollback"));
  ORV_CHECK(set_file_length(fd, length));
  // Shortening a file does not move its position. Left past the end, the next write would leave a
  // gap of zeros.
  ORV_TRY(seek_to(fd, length));
  ORV_CHECK(full_sync(fd));
  return {};
}

}  // namespace

// The caller holds the writer's lock. An error from here is of two kinds: one that leaves the file
// as it was and lets later appends go on, and one that poisons the writer until the database is
// reopened.
Result<void, StorageError> AuditLog::append_locked(std::uint16_t kind,
                                                   std::span<const std::uint8_t> detail) {
  AuditWriter& w = *writer_;
  if (w.poisoned)
    return std::unexpected(audit_invalid_data(
        "audit writer is unavailable after an incomplete append or rotation; reopen the database"));
  if (detail.size() > kAuditMaxDetail)
    return std::unexpected(
        audit_io_error(IoErrorKind::InvalidInput, "audit entry detail exceeds 65535 bytes"));
  if (w.last_sequence == kMaxAuditCounter)
    return std::unexpected(audit_invalid_data("audit sequence number overflow"));

  // For failures after which the file's state can no longer be relied on; sets the flag and hands
  // the error back.
  const auto poison = [&](StorageError error) {
    w.poisoned = true;
    return std::unexpected(std::move(error));
  };
  if (auto settled = read_rotation_state(w.path, w.audit_key.span()); !settled)
    return poison(settled.error());
  if (!w.fd.valid()) return poison(no_live_file());
  auto size = seek_to_end(w.fd.get());
  if (!size) return poison(size.error());
  // The limit is tested before writing, so a segment may pass it by one entry: with a limit of
  // 4096 and a size of 4000, a 200-byte entry still goes in and the next append rotates. A segment
  // without entries is not rotated, or a limit below the header size would produce empty
  // generations on every append.
  if (w.segment_entries > 0 && *size >= w.size_limit) {
    if (auto rotated = rotate(); !rotated) return poison(rotated.error());
  }
  if (w.segment_entries == kMaxAuditCounter)
    return std::unexpected(audit_invalid_data("audit entry count overflow"));

  // Worked out after any rotation, because the tag must chain from the tip of the segment the
  // entry will really go into.
  const std::uint64_t sequence = w.last_sequence + 1;
  std::vector<std::uint8_t> m = audit_mac_input(audit_now_ns(), sequence, kind, detail);
  const MacTag tag = audit_entry_tag(w.audit_key.span(), w.chain_tip, m);

  // Asked again since a rotation may have put another file in place; this is also the length to
  // return to if the write fails.
  const std::uint64_t start = ORV_TRY(seek_to_end(w.fd.get()));
  if (auto written = write_entry(w.fd.get(), m, tag); !written) {
    auto rolled_back = truncate_back(w.fd.get(), start);
    if (!rolled_back)
      return poison(audit_compound_error("audit append failed ({}); rollback also failed ({})",
                                         written.error(), rolled_back.error()));
    // The rollback succeeded, so the entry is gone and the writer stays usable. Sequence and tip
    // were not advanced, and the next append takes the same number.
    return std::unexpected(written.error());
  }
  // Advanced only once the entry has been flushed, so memory never runs ahead of the disk.
  w.last_sequence = sequence;
  w.chain_tip = tag;
  ++w.segment_entries;
  // The count is advisory; a failure to rewrite it still poisons, since the
  // file is no longer in the state the writer believes.
  if (!write_header_count()) w.poisoned = true;
  return {};
}

// Overwrites the count field inside the header in place. There is no flush here: the entry is
// already on disk, and a stale count is tolerated by recover.
Result<void, StorageError> AuditLog::write_header_count() {
  AuditWriter& w = *writer_;
  if (!w.fd.valid()) return std::unexpected(no_live_file());
  std::uint8_t count[8];
  store_u64_le(count, w.segment_entries);
  ORV_CHECK(fault_point("append.header_count"));
  ORV_CHECK(write_all_at(w.fd.get(), kAuditEntryCountOffset, count));
  return {};
}

// From here on close keeps the files. Does nothing for a log without a writer.
void AuditLog::mark_established() noexcept {
  if (!writer_) return;
  std::lock_guard guard(writer_->lock);
  writer_->discard_on_close = false;
}

// Gives the shortfall recorded at open, not the number of entries in the segment: 0 when none were
// missing, and no value when there is no writer.
std::optional<std::uint64_t> AuditLog::entry_count() const {
  if (!writer_) return std::nullopt;
  std::lock_guard guard(writer_->lock);
  return writer_->history_shortfall;
}

// Ends the writer and, for a log never established, deletes its files too. No other thread may be
// using the log, since the lock is part of the writer destroyed here. A second call finds no
// writer and returns.
void AuditLog::close() noexcept {
  if (!writer_) return;
  AuditWriter& w = *writer_;
  if (w.discard_on_close) {
    w.fd.reset();
    (void)read_rotation_state(w.path, w.audit_key.span());
    if (auto listing = list_generations(w.path)) {
      // Goes from the oldest generation to the live log, so an interruption leaves a list that
      // still runs from 0 without gaps.
      for (auto it = listing->generations.rbegin(); it != listing->generations.rend(); ++it)
        (void)remove_regular_file(it->path);
    }
    (void)discard_rotation_work(w.path, audit_rotation_work_path(w.path));
    (void)fsync_parent_dir(w.path);
  }
  w.audit_key = SecretKey32();
  w.fd.reset();
  writer_.reset();
}

}  // namespace orvanta
