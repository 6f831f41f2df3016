// A run of (keys, row) records in a spill file: written once in sealed
// blocks, read back in order by any number of cursors.
//
// Layer: sql/select. A record: u32 length and encode_row of the keys, u32
// length and encode_row of the row, all little-endian. The plaintext
// buffers wipe themselves. A cursor holds one block at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "sql/select/spill/spill_file.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// The plaintext bytes of one sealed block for a sort or a store of `budget`
// bytes: a quarter of it, within 1 KiB and 256 KiB.
std::size_t spill_block_bytes(std::size_t budget) noexcept;

// Writes one run's records into sealed blocks of about `block_bytes`.
class SpillRunWriter {
 public:
  SpillRunWriter(SpillFile& file, std::size_t block_bytes) : file_(file), block_bytes_(block_bytes) {}
  ~SpillRunWriter();
  SpillRunWriter(const SpillRunWriter&) = delete;
  SpillRunWriter& operator=(const SpillRunWriter&) = delete;

  Result<void, SqlError> add(const Row& keys, const Row& row);
  // The run's blocks, the last one written.
  Result<std::vector<SpillBlock>, SqlError> finish();

 private:
  Result<void, SqlError> flush();

  SpillFile& file_;
  std::size_t block_bytes_;
  SecretBuffer block_;
  Bytes scratch_;
  std::vector<SpillBlock> run_;
};

// Reads one run's records in order, a block at a time. The file must
// outlive the cursor.
class SpillRunCursor {
 public:
  SpillRunCursor(const SpillFile& file, std::vector<SpillBlock> run) : file_(&file), run_(std::move(run)) {}

  // The next record; false after the last.
  Result<bool, SqlError> next(Row& keys, Row& row);

 private:
  const SpillFile* file_;
  std::vector<SpillBlock> run_;
  std::size_t next_block_ = 0;
  SecretBuffer block_;
  std::size_t at_ = 0;
};

}  // namespace orvanta::sql::select
