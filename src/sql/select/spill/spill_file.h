// An unnamed, sealed temporary file for the rows a statement spills.
//
// Layer: sql/select. The file is opened with O_TMPFILE in the spill folder
// (statement_memory.h), or, where the folder's file system has no unnamed
// files, created under a random name and unlinked at once: no name is left
// for anyone to find, and nothing is left on disk when the process dies.
// Every block written is sealed (seal_content: AES-256-CTR and an HMAC over
// the block's offset, its IV and its bytes) under keys drawn at random for
// this file alone, held only in this process and wiped when the file is
// dropped; so no row reaches the disk in the clear, and a block that was
// changed, moved or torn fails to open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "crypto/secret_key.h"
#include "io/posix_file.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Where a sealed block lies in its file.
struct SpillBlock {
  std::uint64_t offset = 0;
  std::uint32_t sealed_size = 0;
};

class SpillFile {
 public:
  // A new empty file in the spill folder.
  static Result<SpillFile, SqlError> create();
  // A new empty file in `directory`. Fault point "spill.open_unnamed": an
  // error injected there stands for the unnamed open's own result (an
  // unsupported-kind error takes the named road).
  static Result<SpillFile, SqlError> create_in(const std::string& directory);

  SpillFile(SpillFile&&) noexcept = default;
  SpillFile& operator=(SpillFile&&) noexcept = default;

  // Seals `plain` and appends it; the block's place.
  Result<SpillBlock, SqlError> append(std::span<const std::uint8_t> plain);
  // The plaintext of a block this file wrote, in a buffer that wipes itself.
  Result<SecretBuffer, SqlError> read(const SpillBlock& block) const;

  int fd() const noexcept { return fd_.get(); }
  std::uint64_t size() const noexcept { return end_; }

 private:
  SpillFile(FileDescriptor fd, std::string directory);

  FileDescriptor fd_;
  std::string directory_;  // for error messages
  KeyMaterial64 keys_;     // this file's alone, wiped with it
  std::uint64_t end_ = 0;
};

}  // namespace orvanta::sql::select
