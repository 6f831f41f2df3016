// DatabaseBuilder::create and ::create_in_memory: everything at the paths
// judged first, a fresh file_id and key hierarchy; the key file and the data
// file (a durable uncommitted header, locked, its first mapping's space
// reserved) made whole before either has a name; only then the remains
// removed, the data file named, the key file named; the first commit, then
// the audit log with "Database created". A failed create removes every file
// it made that is still its own, newest first; one that a crash stopped
// before its first commit leaves remains that the next create at the path
// removes (unfinished_create.h).
#include <fcntl.h>

#include <array>
#include <utility>

#include <fmt/core.h>

#include "core/audit_sink.h"
#include "core/builder_checks.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "core/durable_file.h"
#include "core/engine_attach.h"
#include "core/fault_point.h"
#include "core/key_hierarchy.h"
#include "core/new_data_file.h"
#include "core/pending_file.h"
#include "core/side_files.h"
#include "core/unfinished_create.h"
#include "crypto/key_derivation.h"
#include "crypto/key_file.h"
#include "crypto/random.h"
#include "io/file_header.h"
#include "io/memory_io.h"
#include "io/page_io.h"
#include "io/posix_file.h"
#include "io/standard_descriptors.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

EngineParts parts_for(const DatabaseBuilder& builder, GeneratedKeyFile& generated,
                      std::unique_ptr<TxnManager> txn, std::string path, std::string keys_path,
                      std::uint64_t file_id) {
  EngineParts parts;
  parts.txn = std::move(txn);
  parts.path = std::move(path);
  parts.key_file_path = std::move(keys_path);
  parts.data_mac_key = derive_keyfile_mac_key(generated.keys.mac_key.span());
  parts.key_file = generated.key_file;
  parts.file_id = file_id;
  if (builder.region_keys) parts.region_store_keys.emplace(std::move(generated.region_store_keys));
  return parts;
}

Result<std::unique_ptr<TxnManager>, StorageError> first_commit(std::unique_ptr<PageIo> io,
                                                               const DatabaseBuilder& builder,
                                                               const GeneratedKeyFile& generated,
                                                               std::uint64_t file_id) {
  const MacTag check = key_check_value(generated.keys);
  return TxnManager::create(std::move(io), generated.keys.dek.span(), generated.keys.mac_key.span(),
                            generated.key_file.mac_context, file_id, check, builder.cache_size,
                            builder.sync_mode);
}

// Until the engine is complete the data file must still be the one at the
// path: a create reports success only for the file that a later open finds.
Result<void, StorageError> check_still_named(const std::string& path, int fd) {
  if (path_names_file(path, fd)) return {};
  return std::unexpected(StorageError(IoError::custom(
      IoErrorKind::Other,
      fmt::format("{} was replaced while the database was being created", path))));
}

}  // namespace

Result<std::shared_ptr<DatabaseCore>, StorageError> DatabaseBuilder::create() && {
  ORV_CHECK(validate_builder(*this, BuildKind::Create));
  const std::string keys_path = key_file_path(*this);
  const SecretBuffer passphrase = take_passphrase();
  // Everything at the paths is judged before anything is removed: a create
  // that is refused leaves every file as it was.
  ORV_CHECK(fault_point("create.judge_path"));
  CreateRemains remains = CreateRemains::find(path, keys_path);
  if (remains.error()) return std::unexpected(StorageError(*remains.error()));
  ORV_CHECK(refuse_leftover_side_files(path, keys_path,
                                       {.data_file = remains.data_file(),
                                        .key_file = remains.key_file()}));
  if (!path.empty() && audit_backend != nullptr) ORV_CHECK(audit_backend->check_can_create(path));

  const std::uint64_t file_id = random_u64();
  GeneratedKeyFile generated = ORV_TRY(derive_key_hierarchy(*this, passphrase.span(), file_id));
  const FileHeader::Bytes header = TxnManager::uncommitted_header(
      file_id, key_check_value(generated.keys), generated.keys.mac_key.span());

  // Declared before the engine so that a failed create closes the data file
  // before its files are removed.
  CreatedFiles created;
  // From here on a crash leaves a file whose header says that it never held
  // a commit.
  ORV_CHECK(fault_point("create.data_file"));
  // The data file's space is reserved, and the key file made whole, before
  // the remains go: a create failing for lack of space removes nothing. The
  // data file first: where the system has no unnamed files, a create killed
  // meanwhile leaves the key file's temporary only beside a data file's
  // temporary or remains naming the same file_id, which tells it for ours
  // (abandoned_temporaries.h).
  PreparedDataFile data_pending =
      ORV_TRY(prepare_locked_data_file(path, header, "create.data_file"));
  PendingFile key_file_pending =
      ORV_TRY(PendingFile::prepare(keys_path, generated.key_file.serialize(), "create_file"));
  // So is the audit log, with its first event: after the remains go, only
  // namings are left (and the first commit, in the data file's reserved
  // space).
  const std::array<std::uint8_t, 2> detail{0, static_cast<std::uint8_t>(kdf)};
  const bool authenticated_slots =
      (header[FileHeader::kFlagsOffset] & FileHeader::kAuthenticatedSlotsFlag) != 0;
  const AuditAttach log_request{path,
                                audit,
                                generated.keys.audit_key.span(),
                                file_id,
                                (generated.key_file.flags & kKeyFileFlagAuthenticatedSlots) != 0,
                                authenticated_slots,
                                true};
  std::unique_ptr<PreparedAuditLog> audit_log;
  if (audit.enabled && audit_backend != nullptr) {
    audit_log =
        ORV_TRY(audit_backend->prepare_log(log_request, AuditEvent::DatabaseCreated, detail));
  }
  NewDataFile data =
      ORV_TRY(name_locked_data_file(std::move(data_pending), path, created, &remains));
  const FileDescriptor named(::fcntl(data.lock.get(), F_DUPFD_CLOEXEC, kFirstPrivateDescriptor));
  FileDescriptor key_file = ORV_TRY(std::move(key_file_pending).publish(keys_path));
  created.add(keys_path, std::move(key_file));

  std::unique_ptr<PageIo> io = ORV_TRY(map_data_file(std::move(data.fd), std::move(data.lock), path));
  ORV_CHECK(fault_point("create.first_commit"));
  std::unique_ptr<TxnManager> txn = ORV_TRY(first_commit(std::move(io), *this, generated, file_id));
  ORV_CHECK(fault_point("create.audit_log"));
  ORV_CHECK(check_still_named(path, named.get()));

  // Dropped before `created` removes the files.
  auto core =
      DatabaseCore::assemble(parts_for(*this, generated, std::move(txn), path, keys_path, file_id));
  core->txn_manager().set_secure_delete(secure_delete);
  const EngineFinish finish{audit, audit_backend, AuditEvent::DatabaseCreated, detail};
  ORV_CHECK(finish_engine(*core, generated.keys.audit_key.span(), finish, std::move(audit_log)));
  created.keep();
  return core;
}

Result<std::shared_ptr<DatabaseCore>, StorageError> DatabaseBuilder::create_in_memory() && {
  ORV_CHECK(validate_builder(*this, BuildKind::InMemory));
  const SecretBuffer passphrase = take_passphrase();
  const std::uint64_t file_id = random_u64();
  GeneratedKeyFile generated = ORV_TRY(derive_key_hierarchy(*this, passphrase.span(), file_id));

  std::unique_ptr<TxnManager> txn =
      ORV_TRY(first_commit(std::make_unique<MemoryIo>(), *this, generated, file_id));
  auto core = DatabaseCore::assemble(parts_for(*this, generated, std::move(txn), {}, {}, file_id));
  core->txn_manager().set_secure_delete(secure_delete);
  return core;
}

}  // namespace orvanta
