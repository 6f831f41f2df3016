/*
 * Packs (keys, row) pairs into length-prefixed records inside sealed blocks, and decodes them
 * again. The writer gathers records in one buffer and appends it to the file once it reaches the
 * block size; finish() writes the remainder and hands over the block list, which a cursor walks in
 * order. A record does not span two blocks, so the cursor can decode from the one it holds.
 */
#include "sql/select/spill/spill_run.h"

#include <algorithm>
#include <utility>

#include "common/endian.h"
#include "sql/rows/row_encoding.h"

namespace orvanta::sql::select {

namespace {

constexpr std::size_t kMaxBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kMinBlockBytes = std::size_t{1} << 10;

SqlError damaged_spill() { return SqlError(SqlError::Unsupported{"damaged spill record"}); }

}  // namespace

std::size_t spill_block_bytes(std::size_t budget) noexcept {
  return std::clamp(budget / 4, kMinBlockBytes, kMaxBlockBytes);
}

// The whole capacity is zeroed, since an earlier, longer row may have left bytes past the current
// size.
SpillRunWriter::~SpillRunWriter() { secure_zero(scratch_.data(), scratch_.capacity()); }

Result<void, SqlError> SpillRunWriter::add(const Row& keys, const Row& row) {
  for (const Row* part : {&keys, &row}) {
    ORV_CHECK(encode_row(*part, scratch_));
    std::uint8_t length[4];
    store_u32_le(length, static_cast<std::uint32_t>(scratch_.size()));
    block_.append(length);
    block_.append(scratch_);
  }
  // Tested after a whole record, so a block may run past block_bytes_ by part of a record.
  if (block_.size() >= block_bytes_) ORV_CHECK(flush());
  return {};
}

Result<std::vector<SpillBlock>, SqlError> SpillRunWriter::finish() {
  ORV_CHECK(flush());
  return std::move(run_);
}

Result<void, SqlError> SpillRunWriter::flush() {
  if (block_.empty()) return {};
  run_.push_back(ORV_TRY(file_.append(block_.span())));
  block_.resize(0);
  return {};
}

Result<bool, SqlError> SpillRunCursor::next(Row& keys, Row& row) {
  // A loop, so that a block without records is passed over.
  while (at_ >= block_.size()) {
    if (next_block_ >= run_.size()) {
      block_.clear();
      return false;
    }
    block_ = ORV_TRY(file_->read(run_[next_block_++]));
    at_ = 0;
  }
  for (Row* part : {&keys, &row}) {
    // Lengths are compared with the bytes left, as at_ + n could overflow.
    if (block_.size() - at_ < 4) return std::unexpected(damaged_spill());
    const std::size_t n = load_u32_le(block_.data() + at_);
    at_ += 4;
    if (block_.size() - at_ < n) return std::unexpected(damaged_spill());
    *part = ORV_TRY(decode_row(std::span<const std::uint8_t>(block_.data() + at_, n)));
    at_ += n;
  }
  return true;
}

}  // namespace orvanta::sql::select
