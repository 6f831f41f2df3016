/*
 * Stores sealed blocks in a temporary file that has no name and reads them back. append() returns
 * a SpillBlock that the caller must keep, as the file holds no index of its blocks. end_ serves
 * both as the next write position and as the offset sealed into the block, so blocks lie back to
 * back in the order written.
 */
#include "sql/select/spill/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/storage_error.h"
#include "core/descriptor_io.h"
#include "core/fault_point.h"
#include "crypto/content_seal.h"
#include "crypto/random.h"
#include "sql/select/spill/statement_memory.h"

namespace orvanta::sql::select {

namespace {

// Creates after the random name taken collide with an existing one.
constexpr int kNamedAttempts = 8;

SqlError spill_error(const std::string& directory, const IoError& cause) {
  return SqlError(StorageError(
      IoError::custom(cause.kind, fmt::format("spill file in '{}': {}", directory, cause.display()))));
}

// open(O_TMPFILE) errors that say the file system (or the kernel) makes no
// unnamed files, rather than that the folder cannot take a file at all.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

Result<FileDescriptor, IoError> open_named_and_unlink(const std::string& directory) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = fmt::format("{}/.orvanta-spill-{:016x}", directory, random_u64());
    auto fd = open_path(path, O_RDWR | O_CREAT | O_EXCL, kPrivateFileMode);
    if (!fd) {
      // Only a name collision is tried again, with a new random name; the eighth collision in a
      // row is returned as the error.
      if (fd.error().kind == IoErrorKind::AlreadyExists && attempt + 1 < kNamedAttempts) continue;
      return std::unexpected(fd.error());
    }
    // The open descriptor keeps the file usable without a name, and the system frees its space at
    // the last close.
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    return fd;
  }
}

}  // namespace

SpillFile::SpillFile(FileDescriptor fd, std::string directory) : fd_(std::move(fd)), directory_(std::move(directory)) {
  keys_.encryption_key = random_key();
  keys_.mac_key = random_key();
}

Result<SpillFile, SqlError> SpillFile::create() { return create_in(spill_directory()); }

Result<SpillFile, SqlError> SpillFile::create_in(const std::string& directory) {
  auto unnamed = [&]() -> Result<FileDescriptor, IoError> {
    ORV_CHECK(fault_point("spill.open_unnamed"));
    // With O_TMPFILE, O_EXCL stops the file from being linked to a name later.
    return open_path(directory, O_TMPFILE | O_RDWR | O_EXCL, kPrivateFileMode);
  }();
  if (unnamed) return SpillFile(std::move(*unnamed), directory);
  // Other failures, such as a missing folder or a lack of permission, are reported at once,
  // without trying the named road.
  if (!no_unnamed_files(unnamed.error().os_code) && unnamed.error().kind != IoErrorKind::Unsupported) {
    return std::unexpected(spill_error(directory, unnamed.error()));
  }
  auto named = open_named_and_unlink(directory);
  if (!named) return std::unexpected(spill_error(directory, named.error()));
  return SpillFile(std::move(*named), directory);
}

Result<SpillBlock, SqlError> SpillFile::append(std::span<const std::uint8_t> plain) {
  // The recorded size is what read() will fetch, so it must match the sealed length, and plaintext
  // plus overhead must fit in 32 bits.
  const SpillBlock block{end_, static_cast<std::uint32_t>(plain.size() + kSealOverhead)};
  const std::vector<std::uint8_t> sealed = seal_content(keys_, block.offset, plain);
  // Written at the end we keep: the descriptor's position is never relied on.
  const std::span<const std::uint8_t> parts[] = {sealed};
  if (auto w = write_all_at(fd_.get(), block.offset, parts); !w) {
    return std::unexpected(spill_error(directory_, w.error()));
  }
  // The end moves only after a complete write, so a failed append leaves it in place and the next
  // one starts at the same offset.
  end_ += sealed.size();
  return block;
}

Result<SecretBuffer, SqlError> SpillFile::read(const SpillBlock& block) const {
  std::vector<std::uint8_t> sealed(block.sealed_size);
  if (auto r = read_exact_at(fd_.get(), block.offset, sealed); !r) {
    return std::unexpected(spill_error(directory_, r.error()));
  }
  // The offset must be the one the block was sealed under, or opening fails even when the bytes
  // are intact.
  auto plain = open_content(keys_, block.offset, sealed);
  if (!plain) return std::unexpected(SqlError(std::move(plain.error())));
  return std::move(*plain);
}

}  // namespace orvanta::sql::select
