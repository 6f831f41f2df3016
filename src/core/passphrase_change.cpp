// Passphrase change and verification, and the key-file step of the format
// upgrade. The passphrase only wraps the master key: changing it rewrites
// the key file and never touches a data page.
#include <mutex>
#include <optional>

#include "core/database_core.h"
#include "core/durable_file.h"
#include "core/key_file_io.h"
#include "core/operation_outcome.h"
#include "crypto/key_wrap.h"
#include "crypto/passphrase_kdf.h"

namespace orvanta {
namespace {

// `record` with its master key rewrapped under `new_passphrase` (fresh salt,
// same KDF id and parameters) and its MAC sealed again. The old KEK and the
// master key are wiped on every path when their SecretArrays go.
Result<KeyFile, StorageError> rewrap(const KeyFile& record, KeyView data_mac_key,
                                     std::span<const std::uint8_t> old_passphrase,
                                     std::span<const std::uint8_t> new_passphrase) {
  const SecretKey32 old_kek =
      ORV_TRY(derive_kek(record.kdf_id, old_passphrase, record.salt, record.kdf_params()));
  ORV_CHECK(record.unlock(old_kek.span()));
  auto master = unwrap_key(old_kek.span(), record.wrapped_master_key);
  if (!master) return std::unexpected(StorageError::BadPassphrase{});

  KeyFile next = record;
  next.salt = generate_salt();
  const SecretKey32 new_kek =
      ORV_TRY(derive_kek(record.kdf_id, new_passphrase, next.salt, record.kdf_params()));
  next.wrapped_master_key = wrap_key(new_kek.span(), master->span());
  if (next.data_mac_sealed()) return next.reseal_mac(data_mac_key);
  return next.seal(new_kek.span());
}

}  // namespace

Result<void, StorageError> DatabaseCore::change_passphrase(
    std::span<const std::uint8_t> old_passphrase, std::span<const std::uint8_t> new_passphrase) {
  std::optional<IoError> durability;
  {
    std::lock_guard guard(key_file_.lock);
    const KeyFile record = ORV_TRY(read_key_file(key_file_path_, key_file_));
    const KeyFile next =
        ORV_TRY(rewrap(record, key_file_.data_mac_key.span(), old_passphrase, new_passphrase));
    durability = ORV_TRY(write_key_file(key_file_path_, key_file_, next));
  }
  auto audit = append_audit(AuditEvent::PassphraseChanged, {});
  return finish_operation("passphrase change", std::move(durability), std::move(audit));
}

Result<bool, StorageError> DatabaseCore::verify_passphrase(
    std::span<const std::uint8_t> passphrase) {
  if (key_file_path_.empty()) {
    return std::unexpected(StorageError(IoError::custom(
        IoErrorKind::Unsupported, "an in-memory database has no key file to verify against")));
  }
  KeyFile record;
  {
    std::lock_guard guard(key_file_.lock);
    record = ORV_TRY(read_key_file(key_file_path_, key_file_));
  }
  if (record.file_id != file_id_) return false;
  // The derivation runs outside the lock.
  const SecretKey32 kek =
      ORV_TRY(derive_kek(record.kdf_id, passphrase, record.salt, record.kdf_params()));
  return record.unlock(kek.span()).has_value();
}

// The caller (the shell's upgrade) holds the maintenance and key-file state
// locks around the whole upgrade, so neither is taken here.
Result<void, StorageError> DatabaseCore::upgrade_format(const std::string& key_file_path,
                                                        const KeyFile& record) {
  const KeyFileImage image = record.serialize();
  ReplaceOutcome outcome = ORV_TRY(atomic_write_file(key_file_path, image));
  key_file_.record = record;
  if (outcome.directory_error) {
    return std::unexpected(StorageError::DurabilityFailureAfterOperation{
        "authenticated format policy upgrade", std::move(*outcome.directory_error)});
  }
  return {};
}

}  // namespace orvanta
