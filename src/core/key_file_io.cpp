/*
 * Moves the key file between disk and the engine's KeyFileState. Reads go from an exact-size read
 * through parsing to a comparison with state.record; writes replace the file first and update
 * state.record second. Because reads are checked against that record, file and record must change
 * together under the caller's lock.
 */
#include "core/key_file_io.h"

#include <fmt/core.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "core/database_core.h"
#include "core/descriptor_io.h"
#include "core/durable_file.h"

namespace orvanta {

Result<std::vector<std::uint8_t>, IoError> read_exact_size_file(const std::string& path,
                                                                std::size_t size) {
  FileDescriptor fd = ORV_TRY(open_regular_file(path, false));
  const std::uint64_t found = ORV_TRY(file_length(fd.get()));
  if (found != size) {
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidData,
        fmt::format("{} has incorrect size: expected {} bytes, found {}", path, size, found)));
  }
  std::vector<std::uint8_t> bytes(size);
  ORV_CHECK(read_exact(fd.get(), bytes));
  // The length was taken before the read, so a file that grew in between still yields its first
  // `size` bytes. Asking for one byte more exposes that: 172 expected, 180 now present, and this
  // read returns 1.
  std::array<std::uint8_t, 1> extra{};
  const std::size_t more = ORV_TRY(read_some(fd.get(), extra));
  if (more != 0) {
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidData, fmt::format("{} changed size while it was being read", path)));
  }
  return bytes;
}

Result<KeyFileImage, IoError> read_key_file_bytes(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ORV_TRY(read_exact_size_file(path, kKeyFileImageSize));
  KeyFileImage image{};
  std::copy(bytes.begin(), bytes.end(), image.begin());
  return image;
}

Result<KeyFile, StorageError> read_key_file(const std::string& path, const KeyFileState& state) {
  const KeyFileImage image = ORV_TRY(read_key_file_bytes(path));
  KeyFile parsed = ORV_TRY(KeyFile::parse(image));
  // Parsing is canonical, so comparing the engine's serialised record with
  // the bytes read also compares the decoded fields. The image carries the
  // key-file MAC: compared in constant time.
  const KeyFileImage expected = state.record.serialize();
  if (CRYPTO_memcmp(expected.data(), image.data(), image.size()) != 0)
    return std::unexpected(StorageError::KeyFileIntegrity{});
  return parsed;
}

Result<std::optional<IoError>, StorageError> write_key_file(const std::string& path,
                                                            KeyFileState& state,
                                                            const KeyFile& record) {
  const KeyFileImage image = record.serialize();
  ReplaceOutcome outcome = ORV_TRY(atomic_write_file(path, image));
  // Reached only once the replacement has succeeded. Set any earlier, a failed write would leave a
  // record that the old file does not match, and later reads would end in KeyFileIntegrity.
  state.record = record;
  return std::move(outcome.directory_error);
}

}  // namespace orvanta
