// Reading and writing the key file of an open database, and the exact-size
// reads shared with the key backup.
//
// Layer: core. Every access to the key file of an engine goes through its
// KeyFileState (database_core.h): the caller holds the state's lock, so the
// engine never acts on a key file other than the one it opened or last wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "crypto/key_file.h"

namespace orvanta {

struct KeyFileState;

// Reads a regular file that must hold exactly `size` bytes (no link
// following): "<path> has incorrect size: expected <size> bytes, found <n>",
// and "<path> changed size while it was being read" when it grew meanwhile,
// both of the invalid-data kind.
Result<std::vector<std::uint8_t>, IoError> read_exact_size_file(const std::string& path,
                                                                std::size_t size);
// The 172 bytes of the key file at `path`.
Result<KeyFileImage, IoError> read_key_file_bytes(const std::string& path);

// The checked read: the file must parse and equal, byte for byte, the
// engine's current record (KeyFileIntegrity otherwise). Caller holds the lock.
Result<KeyFile, StorageError> read_key_file(const std::string& path, const KeyFileState& state);

// Replaces the key file with `record` atomically. Once the rename has taken
// effect the record is the engine's current one; the result then holds the
// failure to confirm the directory entry durable, if any. A write that did not
// take effect is StorageError::Io and leaves the state as it was. Caller
// holds the lock.
Result<std::optional<IoError>, StorageError> write_key_file(const std::string& path,
                                                            KeyFileState& state,
                                                            const KeyFile& record);

}  // namespace orvanta
