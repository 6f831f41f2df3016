// Rotating the live audit segment: a journaled two-phase shift of the
// generations inside the rotation work directory. "prepared" is written
// before anything moves, "committed" once the successor and the kept
// generations are published; read_rotation_state settles any interruption.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/storage_error.h"
#include "core/audit_errors.h"
#include "core/audit_log.h"
#include "core/audit_rotation_record.h"
#include "core/audit_writer_state.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

constexpr const char* kRotationFailed = "audit rotation failed ({}); rollback also failed ({})";

Result<void, StorageError> rename_step(const char* point, const std::string& from,
                                       const std::string& to) {
  ORV_CHECK(fault_point(point));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(StorageError(IoError::last_os_error()));
  return {};
}

bool listing_is_contiguous(const GenerationListing& listing) {
  if (listing.malformed || listing.generations.empty()) return false;
  for (std::size_t i = 0; i < listing.generations.size(); ++i)
    if (listing.generations[i].generation != i) return false;
  return true;
}

StorageError non_contiguous() {
  return audit_invalid_data("audit generations are missing, malformed, or non-contiguous");
}

// The rotation's file work once the prepared record is durable: stage every
// generation, publish the successor and the kept generations, open the new
// live file. Any failure here is rolled back by the caller.
Result<FileDescriptor, StorageError> shift_generations(const std::string& log,
                                                       const std::string& work,
                                                       const RotationRecord& record) {
  for (std::uint32_t g : record.generations)
    ORV_CHECK(rename_step("rotation.stage", audit_generation_path(log, g),
                          rotation_staging_path(work, g)));
  ORV_CHECK(rename_step("rotation.publish_successor", work + "/new", log));
  for (std::uint32_t g : record.generations)
    if (g < record.retention)
      ORV_CHECK(rename_step("rotation.publish_generation", rotation_staging_path(work, g),
                            audit_generation_path(log, g + 1)));
  ORV_CHECK(fault_point("rotation.open_successor"));
  FileDescriptor successor = ORV_TRY(open_regular_file(log, true));
  ORV_TRY(seek_to_end(successor.get()));
  ORV_CHECK(fsync_parent_dir(log));
  ORV_CHECK(fsync_parent_dir(work + "/.directory-sync"));
  return successor;
}

}  // namespace

Result<void, StorageError> AuditLog::rotate() {
  AuditWriter& w = *writer_;
  const std::string& log = w.path;
  const std::string work = audit_rotation_work_path(log);

  ORV_CHECK(fault_point("rotation.sync_live"));
  ORV_CHECK(full_sync(w.fd.get()));
  AuditHeader successor;
  successor.version = w.version;
  successor.file_id = w.file_id;
  successor.created_ns = audit_now_ns();
  if (w.version == kAuditVersionCurrent) successor.predecessor_seed = w.chain_tip;

  ORV_CHECK(fault_point("rotation.create_work"));
  if (::mkdir(work.c_str(), kPrivateDirectoryMode) != 0)
    return std::unexpected(StorageError(IoError::last_os_error()));
  ORV_CHECK(fsync_parent_dir(work));

  // Before "prepared" exists a failure only needs the work directory gone.
  const auto clean_up = [&] { return discard_rotation_work(log, work); };
  auto created = [&]() -> Result<FileDescriptor, StorageError> {
    ORV_CHECK(fault_point("rotation.create_successor"));
    return create_segment_file(work + "/new", successor);
  }();
  if (!created) {
    (void)clean_up();
    return std::unexpected(created.error());
  }
  created->reset();

  auto listing = list_generations(log);
  if (!listing) {
    auto cleaned = clean_up();
    if (!cleaned) return std::unexpected(audit_compound_error(kRotationFailed, listing.error(), cleaned.error()));
    return std::unexpected(listing.error());
  }
  if (!listing_is_contiguous(*listing)) {
    (void)clean_up();
    return std::unexpected(non_contiguous());
  }

  RotationRecord record;
  record.rotation_id = random_u64();
  record.timestamp_ns = audit_now_ns();
  record.retention = w.max_rotated_files;
  for (const auto& entry : listing->generations) record.generations.push_back(entry.generation);
  auto prepared = [&]() -> Result<void, StorageError> {
    ORV_CHECK(fault_point("rotation.write_prepared"));
    return write_rotation_record(work + "/prepared", kRotationPreparedMagic, record,
                                 w.audit_key.span());
  }();
  if (!prepared) {
    (void)clean_up();
    return std::unexpected(prepared.error());
  }

  // From here a failure is rolled back with the prepared record.
  auto committed = [&]() -> Result<FileDescriptor, StorageError> {
    FileDescriptor fd = ORV_TRY(shift_generations(log, work, record));
    ORV_CHECK(fault_point("rotation.write_committed"));
    ORV_CHECK(write_rotation_record(work + "/committed", kRotationCommittedMagic, record,
                                    w.audit_key.span()));
    return fd;
  }();
  if (!committed) {
    auto rolled_back = roll_back_rotation(log, work, record);
    if (!rolled_back)
      return std::unexpected(
          audit_compound_error(kRotationFailed, committed.error(), rolled_back.error()));
    return std::unexpected(committed.error());
  }

  // Committed: the writer moves to the successor; last_sequence carries on.
  w.fd = std::move(*committed);
  w.chain_tip = successor.predecessor_seed;
  w.segment_entries = 0;
  w.created_ns = successor.created_ns;
  ORV_CHECK(fault_point("rotation.complete"));
  return complete_rotation(log, work, record);
}

}  // namespace orvanta
