// DatabaseBuilder::open: lock the data file, unlock the key file with the
// passphrase, start the transaction manager, prove the keys against the
// committed state, then attach the audit log and record "Database opened".
#include <array>
#include <utility>

#include "core/builder_checks.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "core/durable_file.h"
#include "core/engine_attach.h"
#include "core/key_file_io.h"
#include "core/key_hierarchy.h"
#include "crypto/key_derivation.h"
#include "crypto/keyed_mac.h"
#include "io/file_header.h"
#include "io/page_io.h"
#include "io/posix_file.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

// The data file, open and exclusively locked, with its decoded header.
struct LockedDataFile {
  FileDescriptor fd;
  FileHeader header;
};

Result<LockedDataFile, StorageError> open_and_lock(const std::string& path) {
  FileDescriptor fd = ORV_TRY(open_data_file(path));
  ORV_CHECK(lock_database_file(fd.get()));
  std::array<std::uint8_t, FileHeader::kSize> bytes{};
  ORV_CHECK(read_exact_at(fd.get(), 0, bytes));
  FileHeader header = ORV_TRY(FileHeader::parse(bytes));
  return LockedDataFile{std::move(fd), std::move(header)};
}

}  // namespace

Result<std::shared_ptr<DatabaseCore>, StorageError> DatabaseBuilder::open() && {
  ORV_CHECK(validate_builder(*this, BuildKind::Open));
  const std::string keys_path = key_file_path(*this);
  const SecretBuffer passphrase = take_passphrase();

  LockedDataFile data = ORV_TRY(open_and_lock(path));
  const KeyFileImage image = ORV_TRY(read_key_file_bytes(keys_path));
  UnlockedKeyFile unlocked =
      ORV_TRY(KeyFile::read(image, passphrase.span(), data.header.file_id));

  SecretKey32 data_mac_key = derive_keyfile_mac_key(unlocked.keys.mac_key.span());
  const MacTag expected_check = key_check_value(unlocked.keys);

  std::unique_ptr<PageIo> io = ORV_TRY(map_data_file(std::move(data.fd)));
  std::unique_ptr<TxnManager> txn = ORV_TRY(
      TxnManager::open(std::move(io), unlocked.keys.dek.span(), unlocked.keys.mac_key.span(),
                       unlocked.key_file.mac_context, cache_size, sync_mode,
                       (unlocked.key_file.flags & kKeyFileFlagDataMac) != 0));
  const auto committed_check = txn->stats().key_check;
  if (!constant_time_eq32(committed_check, expected_check)) {
    return std::unexpected(StorageError::BadPassphrase{});
  }

  EngineParts parts;
  parts.txn = std::move(txn);
  parts.path = path;
  parts.key_file_path = keys_path;
  parts.data_mac_key = data_mac_key;
  parts.key_file = unlocked.key_file;
  parts.file_id = data.header.file_id;
  if (region_keys) parts.region_store_keys.emplace(std::move(unlocked.region_store_keys));
  EngineFinish finish{audit, audit_backend, secure_delete, AuditEvent::DatabaseOpened, {}};
  return finish_engine(DatabaseCore::assemble(std::move(parts)), unlocked.keys, finish);
}

}  // namespace orvanta
