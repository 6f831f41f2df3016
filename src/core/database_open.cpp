// DatabaseBuilder::open: lock the data file, unlock the key file with the
// passphrase, start the transaction manager, prove the keys against the
// committed state, then attach the audit log and record "Database opened".

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "core/abandoned_temporaries.h"
#include "core/builder_checks.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "core/durable_file.h"
#include "core/engine_attach.h"
#include "core/key_file_io.h"
#include "core/key_hierarchy.h"
#include "core/side_files.h"
#include "core/unfinished_create.h"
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
  FileDescriptor lock;  // closed last: declared first
  FileDescriptor fd;
  FileHeader header;
};

StorageError data_file_error(std::string message) {
  return StorageError(IoError::custom(IoErrorKind::InvalidData, std::move(message)));
}

// Data files are never opened through a symbolic link (O_NOFOLLOW), which the
// system reports only as a loop: say what it is and what to do instead. A
// missing file is named.
StorageError open_error(const std::string& path, IoError error) {
  if (error.os_code == ELOOP && is_symbolic_link(path))
    return StorageError(database_path_is_link(path, "opened"));
  if (error.os_code == ENOENT) return StorageError(no_database_at(path));
  return StorageError(naming_file(std::move(error), "cannot open", path));
}

// "<path> is damaged: its file header ... is all zeros": what no create
// leaves (its remains are told apart first), so a database whose header was
// lost; its key file holds the keys to the rest, and must stay. Shaped as a
// copy that did not finish with no whole copy beside it (`copy_shaped`), it
// may be either, and the key files stay all the same.
StorageError header_missing(const std::string& path, const std::string& keys_path,
                            bool copy_shaped) {
  if (!regular_file_present(keys_path).value_or(true)) {
    return data_file_error(fmt::format(
        "{} is damaged: its file header (its first {} bytes) is all zeros, and its key file {} "
        "is missing too: the rest of the file cannot be read without that key file (put it "
        "back, or recreate it from a key backup)",
        path, FileHeader::kSize, keys_path));
  }
  if (copy_shaped) {
    return data_file_error(fmt::format(
        "{} is a backup or compaction that did not finish, or a database whose header was lost: "
        "its file header (its first {} bytes) is all zeros and no audit log is beside it. Keep "
        "its key file {} and any key stores beside it: they hold the keys to the rest of the "
        "file. If it is a copy, copy again to this path from the database it was copied from, "
        "which replaces it",
        path, FileHeader::kSize, keys_path));
  }
  return data_file_error(fmt::format(
      "{} is damaged: its file header (its first {} bytes) is all zeros. Keep its key file {} "
      "and any key stores beside it: they hold the keys to the rest of the file",
      path, FileHeader::kSize, keys_path));
}

// A copy that did not finish beside the whole copy it was filled from. That
// file is committed and names the key file, so the key files stay: it may be
// a copy someone keeps, whose keys are in no other file.
StorageError unfinished_copy_error(const std::string& path, const std::string& keys_path,
                                   const std::string& whole_copy) {
  return data_file_error(fmt::format(
      "{} is a backup or compaction that did not finish (its file header was never written): "
      "copy again to this path from the database it was copied from, which replaces it. Keep "
      "its key file {} and any key stores beside it: {} beside it is a whole copy of that "
      "database, which needs them",
      path, keys_path, whole_copy));
}

StorageError unfinished_create_error(const std::string& path, const UnfinishedCreate& remains) {
  if (remains.blocker) {
    return data_file_error(fmt::format(
        "{} holds a database creation that did not finish, but {}, which a create does not "
        "remove: move it aside, then create the database again to replace the remains",
        path, *remains.blocker));
  }
  return data_file_error(fmt::format(
      "{} holds a database creation that did not finish; create the database again to replace "
      "it",
      path));
}

// The data file's lock (lock_database_file); a failure of the system's
// names the file.
Result<FileDescriptor, StorageError> lock_data_file(const std::string& path, int fd) {
  auto locked = lock_database_file(path, fd);
  if (locked) return std::move(*locked);
  if (const auto* io = locked.error().get_if<StorageError::Io>())
    return std::unexpected(StorageError(naming_file(io->error, "cannot lock", path)));
  return std::unexpected(std::move(locked.error()));
}

Result<LockedDataFile, StorageError> open_and_lock(const std::string& path,
                                                   const std::string& keys_path) {
  auto opened = open_data_file(path);
  if (!opened) return std::unexpected(open_error(path, std::move(opened).error()));
  FileDescriptor fd = std::move(*opened);
  // A FIFO or a device at the path is no database, whatever its length.
  if (struct stat st {}; ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(StorageError(not_a_regular_file(path)));
  FileDescriptor lock = ORV_TRY(lock_data_file(path, fd.get()));
  auto read_error = [&](IoError error) {
    return std::unexpected(StorageError(naming_file(std::move(error), "cannot read", path)));
  };
  auto length = file_length(fd.get());
  if (!length) return read_error(std::move(length.error()));
  std::array<std::uint8_t, FileHeader::kSize> bytes{};
  std::optional<Result<FileHeader, StorageError>> header;
  if (*length >= FileHeader::kSize) {
    if (auto read = read_exact_at(fd.get(), 0, bytes); !read)
      return read_error(std::move(read.error()));
    header.emplace(FileHeader::parse(bytes));
  }
  // What a create leaves when it stops before its first commit is no
  // database; the next create at the path removes it (unfinished_create.h).
  // A header that never committed over anything else is a damaged database:
  // no create will replace it.
  const bool parsed = header && header->has_value();
  std::optional<UnfinishedCopy> copy;
  if (!parsed) copy = shaped_as_unfinished_copy(fd.get(), path, keys_path);
  if (!parsed || (*header)->never_committed()) {
    if (copy && copy->whole_copy)
      return std::unexpected(unfinished_copy_error(path, keys_path, *copy->whole_copy));
    if (auto remains = shaped_as_unfinished_create(fd.get(), path, keys_path))
      return std::unexpected(unfinished_create_error(path, *remains));
  }
  if (!header) {
    return std::unexpected(data_file_error(fmt::format(
        "{} is too short to be a database: {} bytes, less than the {}-byte file header", path,
        *length, FileHeader::kSize)));
  }
  if (!*header) {
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
      return std::unexpected(header_missing(path, keys_path, copy.has_value()));
    return std::unexpected(std::move(header->error()));
  }
  if ((*header)->never_committed()) {
    return std::unexpected(data_file_error(fmt::format(
        "{} is damaged: its file header says that no commit was ever made, but the rest of the "
        "file or its audit log shows that the database was committed",
        path)));
  }
  return LockedDataFile{std::move(lock), std::move(fd), std::move(**header)};
}

// The key file of a committed database; a missing one is named with what
// its absence means.
Result<KeyFileImage, StorageError> read_database_key_file(const std::string& path,
                                                          const std::string& keys_path) {
  auto image = read_key_file_bytes(keys_path);
  if (image) return *image;
  if (image.error().kind != IoErrorKind::NotFound)
    return std::unexpected(StorageError(naming_file(std::move(image.error()), "cannot read", keys_path)));
  return std::unexpected(StorageError(IoError::custom(
      IoErrorKind::NotFound,
      fmt::format("the key file {} of the database {} is missing: the database's keys are in no "
                  "other file, so it cannot be opened until the key file is put back (or "
                  "recreated from a key backup)",
                  keys_path, path))));
}

// A key file that is not one, or is another database's, named.
StorageError naming_key_file(StorageError error, const std::string& keys_path) {
  if (error.is<StorageError::InvalidKeyFileMagic>())
    return StorageError(StorageError::InvalidKeyFileMagic{keys_path});
  if (error.is<StorageError::KeyFileMismatch>())
    return StorageError(StorageError::KeyFileMismatch{keys_path});
  return error;
}

}  // namespace

Result<std::shared_ptr<DatabaseCore>, StorageError> DatabaseBuilder::open() && {
  std::shared_ptr<DatabaseCore> core = ORV_TRY(std::move(*this).open_pending());
  ORV_CHECK(core->finish_open());
  return core;
}

Result<std::shared_ptr<DatabaseCore>, StorageError> DatabaseBuilder::open_pending() && {
  ORV_CHECK(validate_builder(*this, BuildKind::Open));
  const std::string keys_path = key_file_path(*this);
  const SecretBuffer passphrase = take_passphrase();

  LockedDataFile data = ORV_TRY(open_and_lock(path, keys_path));
  const KeyFileImage image = ORV_TRY(read_database_key_file(path, keys_path));
  Result<UnlockedKeyFile, StorageError> read =
      KeyFile::read(image, passphrase.span(), data.header.file_id);
  if (!read) return std::unexpected(naming_key_file(std::move(read).error(), keys_path));
  UnlockedKeyFile unlocked = std::move(*read);

  SecretKey32 data_mac_key = derive_keyfile_mac_key(unlocked.keys.mac_key.span());
  const MacTag expected_check = key_check_value(unlocked.keys);

  std::unique_ptr<PageIo> io = ORV_TRY(map_data_file(std::move(data.fd), std::move(data.lock), path));
  std::unique_ptr<TxnManager> txn = ORV_TRY(
      TxnManager::open(std::move(io), unlocked.keys.dek.span(), unlocked.keys.mac_key.span(),
                       unlocked.key_file.mac_context, cache_size, sync_mode,
                       (unlocked.key_file.flags & kKeyFileFlagDataMac) != 0));
  const auto committed_check = txn->stats().key_check;
  if (!constant_time_eq32(committed_check, expected_check)) {
    return std::unexpected(StorageError::BadPassphrase{});
  }
  // Held locked and unlocked with its passphrase: the path is judged again.
  remove_abandoned_temporaries(path, keys_path, data.header.file_id);

  EngineParts parts;
  parts.txn = std::move(txn);
  parts.path = path;
  parts.key_file_path = keys_path;
  parts.data_mac_key = data_mac_key;
  parts.key_file = unlocked.key_file;
  parts.file_id = data.header.file_id;
  if (region_keys) parts.region_store_keys.emplace(std::move(unlocked.region_store_keys));
  auto core = DatabaseCore::assemble(std::move(parts));
  core->txn_manager().set_secure_delete(secure_delete);
  core->defer_open_finish(std::make_unique<PendingOpen>(
      PendingOpen{audit, audit_backend, unlocked.keys.audit_key}));
  return core;
}

}  // namespace orvanta
