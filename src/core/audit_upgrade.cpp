// Upgrading a version-1 live audit segment to version 2 through an upgrade
// image renamed over the live log, and settling an interrupted upgrade. A
// zero predecessor_seed equals the version-1 chain start, so every existing
// tag stays valid.
#include <fcntl.h>
#include <stdio.h>

#include <array>
#include <mutex>

#include "common/storage_error.h"
#include "core/audit_errors.h"
#include "core/audit_log.h"
#include "core/audit_writer_state.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"
#include "core/fault_point.h"

namespace orvanta {
namespace {

constexpr std::size_t kCopyChunk = 8192;

// Copies from the current position of each descriptor up to end of file, so the caller must place
// both beforehand: the source after its old header, the target after its new one.
Result<void, StorageError> copy_rest(int from, int to) {
  std::array<std::uint8_t, kCopyChunk> chunk{};
  for (;;) {
    std::size_t n = ORV_TRY(read_some(from, chunk));
    if (n == 0) return {};
    ORV_CHECK(write_all(to, std::span<const std::uint8_t>(chunk.data(), n)));
  }
}

// Writes the image: the new header, then the live file from offset 64 on.
Result<void, StorageError> fill_image(FileDescriptor& image, const std::string& image_path,
                                      int live, const AuditHeader& header, mode_t bits) {
  ORV_CHECK(fault_point("upgrade.write_image"));
  ORV_CHECK(write_all(image.get(), encode_audit_header(header)));
  ORV_CHECK(copy_rest(live, image.get()));
  // The image is created private and takes the live log's mode only once its contents are
  // complete, but before the sync.
  ORV_CHECK(set_permission_bits(image.get(), bits));
  ORV_CHECK(fault_point("upgrade.sync_image"));
  ORV_CHECK(full_sync(image.get()));
  image.reset();
  ORV_CHECK(fsync_parent_dir(image_path));
  return {};
}

}  // namespace

// The directory flush keeps a removed file from reappearing after a crash.
Result<void, StorageError> remove_file_durably(const std::string& path) {
  ORV_TRY(remove_regular_file(path));
  ORV_CHECK(fsync_parent_dir(path));
  return {};
}

Result<bool, StorageError> AuditLog::upgrade() {
  if (!writer_) return false;
  std::lock_guard guard(writer_->lock);
  return upgrade_locked();
}

// The caller must hold the writer lock. Returns true when the log was converted and false when it
// was already current; the chain is verified in both cases.
Result<bool, StorageError> AuditLog::upgrade_locked() {
  AuditWriter& w = *writer_;
  if (w.poisoned || !w.fd.valid())
    return std::unexpected(
        audit_invalid_data("audit writer is unavailable; reopen the database before upgrading"));
  ORV_CHECK(verify(w.path));
  if (w.version == kAuditVersionCurrent) return false;

  AuditHeader header;
  header.version = kAuditVersionCurrent;
  header.file_id = w.file_id;
  header.created_ns = w.created_ns;
  header.entry_count = w.segment_entries;
  const mode_t bits = ORV_TRY(permission_bits(w.fd.get()));
  // Skips the old header, since fill_image writes a new one and copies only what follows.
  ORV_TRY(seek_to(w.fd.get(), kAuditHeaderSize));

  const std::string image_path = audit_upgrade_image_path(w.path);
  // O_EXCL refuses to reuse an image left by an interrupted upgrade; recover_upgrade has to clear
  // it first.
  FileDescriptor image = ORV_TRY(
      open_path(image_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateFileMode));
  // Returns the original failure if the image could be removed. If not, the writer is poisoned,
  // which blocks further upgrades until the database is reopened, and both errors are reported
  // together.
  const auto discard_image = [&](const StorageError& failure) -> StorageError {
    image.reset();
    auto removed = remove_file_durably(image_path);
    if (removed) return failure;
    w.poisoned = true;
    return audit_compound_error("audit rotation failed ({}); rollback also failed ({})", failure,
                                removed.error());
  };
  if (auto filled = fill_image(image, image_path, w.fd.get(), header, bits); !filled)
    return std::unexpected(discard_image(filled.error()));

  // After the rename this descriptor would still refer to the replaced file, so it is closed here
  // and the path is opened anew on either outcome.
  w.fd.reset();
  auto renamed = [&]() -> Result<void, StorageError> {
    ORV_CHECK(fault_point("upgrade.rename"));
    if (::rename(image_path.c_str(), w.path.c_str()) != 0)
      return std::unexpected(StorageError(IoError::last_os_error()));
    return {};
  }();

  const auto poison = [&](StorageError error) {
    w.poisoned = true;
    return std::unexpected(std::move(error));
  };
  // The live log is still the old file, so the writer takes it up again at its end and the version
  // stays unchanged. The upgrade is still reported as failed.
  if (!renamed) {
    StorageError failure = discard_image(renamed.error());
    auto reopened = open_regular_file(w.path, true);
    if (!reopened)
      return poison(audit_compound_error(
          "audit upgrade failed ({}); reopening the original also failed ({})", failure,
          reopened.error()));
    if (auto end = seek_to_end(reopened->get()); !end)
      return poison(audit_compound_error(
          "audit upgrade failed ({}); seeking the original also failed ({})", failure,
          end.error()));
    w.fd = std::move(*reopened);
    return std::unexpected(failure);
  }

  auto reopened = open_regular_file(w.path, true);
  if (!reopened) return poison(reopened.error());
  // The result is held back until the writer state is updated: the path already names the new
  // file, so descriptor and version must match it even when the flush fails and the writer is
  // poisoned.
  auto synced = fsync_parent_dir(w.path);
  if (auto end = seek_to_end(reopened->get()); !end) return poison(end.error());
  w.fd = std::move(*reopened);
  w.version = kAuditVersionCurrent;
  if (!synced) return poison(synced.error());
  return true;
}

// A completed rename consumes the image's name, so an image that still exists means the upgrade
// stopped before that step. An image without a live log is an error and is left in place.
Result<void, StorageError> AuditLog::recover_upgrade(const std::string& log_path) {
  const std::string image_path = audit_upgrade_image_path(log_path);
  if (!ORV_TRY(path_exists(image_path))) return {};
  if (!ORV_TRY(path_exists(log_path)))
    return std::unexpected(audit_invalid_data("audit upgrade image exists without a live audit log"));
  // The rename had not happened: the live log is still the complete
  // version-1 log and the image is dropped.
  ORV_TRY(regular_file_present(log_path));
  return remove_file_durably(image_path);
}

}  // namespace orvanta
