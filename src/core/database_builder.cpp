/*
 * Provides the steps shared by the ways of building an engine: keeping the passphrase, checking
 * the options and mapping the data file. Validation only reads the builder and must succeed before
 * the passphrase is taken out, which assumes one is present. Mapping takes over descriptors that
 * are already open and uses the path only for error text.
 */
#include "core/database_builder.h"

#include <fmt/core.h>

#include <utility>

#include <fmt/core.h>

#include "core/builder_checks.h"
#include "core/side_files.h"
#include "io/mmap_io.h"

namespace orvanta {

DatabaseBuilder::DatabaseBuilder(std::string database_path)
    : path(std::move(database_path)), audit_backend(default_audit_backend()) {}

// `bytes` must not view the passphrase already held here, since that buffer is destroyed before
// the copy is made.
DatabaseBuilder& DatabaseBuilder::passphrase(std::span<const std::uint8_t> bytes) {
  passphrase_.reset();  // wipes the previous passphrase first
  passphrase_.emplace(bytes);
  return *this;
}

SecretBuffer DatabaseBuilder::take_passphrase() {
  SecretBuffer taken = std::move(*passphrase_);
  // A moved-from optional still holds a value; without the reset, passphrase_bytes() would go on
  // reporting one.
  passphrase_.reset();
  return taken;
}

std::string key_file_path(const DatabaseBuilder& builder) {
  return builder.key_file ? *builder.key_file : default_key_file_path(builder.path);
}

Result<void, StorageError> validate_builder(const DatabaseBuilder& builder, BuildKind kind) {
  if (builder.cache_size == 0) {
    return std::unexpected(StorageError(
        IoError::custom(IoErrorKind::InvalidInput, "cache_size must be at least 1 page")));
  }
  // The bound is inclusive: 2^34 pages pass, 2^34 + 1 are refused.
  if (builder.cache_size > kMaxCacheSize) {
    return std::unexpected(StorageError(IoError::custom(
        IoErrorKind::InvalidInput, fmt::format("cache_size must be at most {} pages", kMaxCacheSize))));
  }
  if (kind != BuildKind::InMemory && builder.audit.enabled &&
      builder.audit.max_rotated_files == 0) {
    return std::unexpected(StorageError(
        IoError::custom(IoErrorKind::InvalidInput, "audit max_rotated_files must be at least 1")));
  }
  if (kind == BuildKind::InMemory && builder.region_keys) {
    return std::unexpected(StorageError::RegionKeysRequireFile{});
  }
  if (!builder.passphrase_bytes()) return std::unexpected(StorageError::PassphraseRequired{});
  return {};
}

Result<std::unique_ptr<PageIo>, StorageError> map_data_file(FileDescriptor fd, FileDescriptor lock,
                                                           const std::string& path) {
  auto io = MmapIo::open(std::move(fd));
  if (io) {
    (*io)->hold_lock(std::move(lock));
    return std::unique_ptr<PageIo>(std::move(*io));
  }
  // Only I/O errors gain the path, keeping their kind so that callers can still branch on it;
  // others pass through unchanged.
  if (const auto* os = io.error().get_if<StorageError::Io>()) {
    return std::unexpected(
        StorageError(IoError::custom(os->error.kind, fmt::format("mmap init failed for {}: {}",
                                                                 path, os->error.display()))));
  }
  return std::unexpected(std::move(io.error()));
}

}  // namespace orvanta
