// Key backup export: the master key wrapped under a second passphrase, written
// atomically to a destination of the caller's choosing, which may never be
// the database file or one of its side files.
#include <fmt/core.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/audit_format.h"
#include "core/database_core.h"
#include "core/durable_file.h"
#include "core/key_file_io.h"
#include "core/key_slot_paths.h"
#include "core/operation_outcome.h"
#include "crypto/key_backup.h"

namespace orvanta {
namespace {

// The path with every symbolic link of its existing part resolved; the path
// itself when even that fails (the write will then fail on its own).
std::string real_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

// True when `name` is `log` + "." followed by decimal digits: a rotated
// generation of the audit log.
bool is_audit_generation(const std::string& name, const std::string& log) {
  if (name.size() <= log.size() + 1 || name.compare(0, log.size(), log) != 0) return false;
  if (name[log.size()] != '.') return false;
  return name.find_first_not_of("0123456789", log.size() + 1) == std::string::npos;
}

// Refuses a destination that resolves to the database file or a side file:
// replacing one of them would destroy the database or its keys.
Result<void, StorageError> refuse_own_files(const DatabaseCore& core,
                                            const std::string& destination) {
  const std::string target = real_path(destination);
  const std::string log = core.in_memory() ? std::string() : audit_log_path(core.path());
  std::vector<std::string> own{core.key_file_path()};
  if (!core.in_memory()) {
    own.insert(own.end(), {core.path(), region_store_path(core.key_file_path()),
                           atom_store_path(core.key_file_path()), log,
                           audit_rotation_work_path(log), audit_upgrade_image_path(log)});
  }
  bool clash = !log.empty() && is_audit_generation(target, real_path(log));
  for (const std::string& path : own) clash = clash || (!path.empty() && real_path(path) == target);
  if (!clash) return {};
  return std::unexpected(StorageError(IoError::custom(
      IoErrorKind::InvalidInput,
      fmt::format("key backup destination {} is the database file or one of its side files",
                  destination))));
}

}  // namespace

Result<void, StorageError> DatabaseCore::export_key_backup(
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> backup_passphrase,
    const std::string& destination) {
  ORV_CHECK(refuse_own_files(*this, destination));
  KeyFile record;
  {
    std::lock_guard guard(key_file_.lock);
    record = ORV_TRY(read_key_file(key_file_path_, key_file_));
  }
  const KeyBackupImage image =
      ORV_TRY(KeyBackup::export_image(record, passphrase, backup_passphrase));
  ReplaceOutcome outcome = ORV_TRY(atomic_write_file(destination, image));
  auto audit = append_path_event(*this, AuditEvent::KeyBackupExported, destination);
  return finish_operation("key backup export", std::move(outcome.directory_error),
                          std::move(audit));
}

}  // namespace orvanta
