/*
 * Turns a key backup into a key file under a new passphrase. The backup yields the master key,
 * which is wrapped again with a key derived from the new passphrase; the data file's commit slots
 * must then confirm the backup's keys before anything is written. The verdict on the slots also
 * decides the new record's flags and whether the audit backend is settled. The key file is
 * replaced last, so an earlier error leaves it as it was.
 */
#include "core/key_restore.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "core/audit_sink.h"
#include "core/durable_file.h"
#include "core/key_file_io.h"
#include "core/key_hierarchy.h"
#include "core/side_files.h"
#include "crypto/key_backup.h"
#include "crypto/key_wrap.h"
#include "io/file_header.h"
#include "io/posix_file.h"

namespace orvanta {
namespace {

struct LockedHeader {
  FileDescriptor lock;  // holds the exclusive lock
  FileHeader header;
  FileHeader::Bytes raw;
};

Result<FileDescriptor, StorageError> open_locked(const std::string& path) {
  FileDescriptor fd = ORV_TRY(open_data_file(path));
  return lock_database_file(path, fd.get());
}

// The lock comes before the read, so the header is not taken while an engine holds the file. The
// returned object owns the lock and must live as long as the header is relied on.
Result<LockedHeader, StorageError> read_locked_header(const std::string& path) {
  FileDescriptor fd = ORV_TRY(open_data_file(path));
  LockedHeader out{ORV_TRY(lock_database_file(path, fd.get())), {}, {}};
  ORV_CHECK(read_exact_at(fd.get(), 0, out.raw));
  out.header = ORV_TRY(FileHeader::parse(out.raw));
  return out;
}

bool slot_is_empty(const FileHeader::Bytes& raw, std::size_t index) {
  const auto begin = raw.begin() + static_cast<std::ptrdiff_t>(FileHeader::slot_offset(index));
  return std::all_of(begin, begin + CommitSlot::kSize, [](std::uint8_t b) { return b == 0; });
}

bool authenticated_and_sound(const CommitSlot& slot, KeyView mac_key) {
  return slot.format == SlotFormat::Authenticated && slot.verify_checksum() &&
         slot.verify_mac(mac_key);
}

// Whether some commit slot proves that `keys` are this file's keys; also
// whether every non-empty slot is a sound authenticated slot.
struct SlotVerdict {
  bool matched = false;
  bool all_authenticated = true;
};

// An all-zero slot is no evidence either way. If slot 0 is sound with the right check value and
// slot 1 is empty, matched and all_authenticated both end true.
Result<SlotVerdict, StorageError> judge_slots(const LockedHeader& file, const DatabaseKeys& keys,
                                              bool authenticated_policy) {
  const MacTag check = key_check_value(keys);
  SlotVerdict verdict;
  for (std::size_t i = 0; i < 2; ++i) {
    if (slot_is_empty(file.raw, i)) continue;
    const CommitSlot& slot = file.header.slots[i];
    const bool legacy = slot.format == SlotFormat::Legacy;
    // The checksum condition tells an intact legacy slot from damaged bytes that merely read as
    // one; only the former is reported as a downgrade.
    if (authenticated_policy && legacy && slot.verify_checksum()) {
      return std::unexpected(StorageError::SlotDowngradeDetected{});
    }
    const bool sound = authenticated_and_sound(slot, keys.mac_key.span());
    verdict.all_authenticated = verdict.all_authenticated && sound;
    if (!slot.verify_checksum() || !constant_time_eq32(slot.key_check, check)) continue;
    // Without the policy, a legacy slot's checksum and key check are enough; with it, only a slot
    // whose MAC verifies counts.
    if (sound || (!authenticated_policy && legacy)) verdict.matched = true;
  }
  return verdict;
}

}  // namespace

Result<void, StorageError> restore_key_file_from_backup(
    const std::string& backup_path, std::span<const std::uint8_t> backup_passphrase,
    std::span<const std::uint8_t> new_passphrase, const std::string& database_path,
    AuditBackend* audit) {
  const std::vector<std::uint8_t> bytes =
      ORV_TRY(read_exact_size_file(backup_path, kKeyBackupImageSize));
  const ImportedKeyBackup backup = ORV_TRY(KeyBackup::import(
      std::span<const std::uint8_t, kKeyBackupImageSize>(bytes.data(), kKeyBackupImageSize),
      backup_passphrase));
  // Refuse early, before the key derivation, while the database is open.
  ORV_TRY(open_locked(database_path));

  const KdfSalt salt = generate_salt();
  const SecretKey32 kek =
      ORV_TRY(derive_kek(backup.kdf_id, new_passphrase, salt, backup.kdf_params));
  // The master key itself stays the same; only its wrapping changes, so the data file needs no
  // rewrite.
  const WrappedKey wrapped = wrap_key(kek.span(), backup.master_key.span());

  // This lock stays with `file` until the function returns and so covers the write; the early one
  // was not kept.
  const LockedHeader file = ORV_TRY(read_locked_header(database_path));
  if (file.header.file_id != backup.file_id) {
    return std::unexpected(StorageError::KeyFileMismatch{});
  }
  // Either flag is enough, so a header without it cannot lift a policy that the backup records.
  const bool policy = (backup.flags & kKeyFileFlagDataMac) != 0 ||
                      (file.header.flags & FileHeader::kAuthenticatedSlotsFlag) != 0;
  const SlotVerdict verdict = ORV_TRY(judge_slots(file, backup.keys, policy));
  if (!verdict.matched) return std::unexpected(StorageError::KeyFileMismatch{});

  std::uint16_t flags = 0;
  if (verdict.all_authenticated) {
    flags = kKeyFileFlagDataMac;
    std::shared_ptr<AuditBackend> fallback = audit ? nullptr : default_audit_backend();
    AuditBackend& backend = audit ? *audit : *fallback;
    ORV_CHECK(backend.settle_for_restore(database_path, backup.keys.audit_key.span(),
                                         backup.file_id,
                                         (backup.flags & kKeyFileFlagAuthenticatedSlots) != 0));
    flags |= kKeyFileFlagAuthenticatedSlots;
  }
  const KeyFile record =
      ORV_TRY(KeyFile::create(backup.file_id, salt, backup.kdf_id, backup.kdf_params, flags,
                              wrapped, backup.mac_context, kek.span(), backup.keys.mac_key.span()));

  const std::string key_path = default_key_file_path(database_path);
  // Only an error matters here; whether a key file already exists does not change what follows.
  ORV_TRY(regular_file_present(key_path));
  const KeyFileImage image = record.serialize();
  ReplaceOutcome outcome = ORV_TRY(atomic_write_file(key_path, image));
  // The new key file is already in place at this point; the error says only that its directory
  // entry was not confirmed durable.
  if (outcome.directory_error) {
    return std::unexpected(StorageError::DurabilityFailureAfterOperation{
        "key-file restore", std::move(*outcome.directory_error)});
  }
  return {};
}

}  // namespace orvanta
