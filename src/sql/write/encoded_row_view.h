// EncodedRowView: one stored row value read and patched column by column
// without decoding the whole row.
//
// Layer: sql/write. The bytes are either an owned buffer or a writable window
// of fixed length (a value inside a leaf page, rewritten in place). Columns
// are parsed strictly in order and their cells measured, not decoded; the
// parse cache only grows until the bytes are rewritten. Column n past the
// row's stored count reads as NULL (columns added after the row was written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/rows/row_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::write {

class EncodedRowView {
 public:
  // Takes ownership of the bytes.
  explicit EncodedRowView(Bytes owned) : owned_(std::move(owned)), window_(owned_) {}
  // A window of fixed length; the bytes must outlive the view.
  static EncodedRowView window(std::span<std::uint8_t> bytes) { return EncodedRowView(bytes); }
  // The window may point into the view itself: neither copied nor moved.
  EncodedRowView(const EncodedRowView&) = delete;
  EncodedRowView& operator=(const EncodedRowView&) = delete;

  std::span<const std::uint8_t> bytes() const noexcept { return window_; }
  // The owned bytes, moved out (the view is spent); a window's bytes copied.
  Bytes take() && {
    if (is_window_) return Bytes(window_.begin(), window_.end());
    return std::move(owned_);
  }

  // The cell of column n, or none for a NULL or absent column. "row data too
  // short" under 2 bytes, "truncated null bitmap" when the bitmap is cut off,
  // the cell measure's error for a cut-off cell.
  Result<std::optional<CellSpan>, SqlError> column_span(std::size_t n);
  // Column n as an owned value (NULL without a cell).
  Result<Value, SqlError> decode_column(std::size_t n);
  // Decodes column `index` into out[target] for each (target, index) pair.
  Result<void, SqlError> collect_columns(std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                         std::span<Value> out);
  // Replaces column n: in place when the new payload has the old length (and,
  // in compact rows, the same fixed/variable kind), keeping the cache;
  // otherwise the row is rebuilt through `scratch`. A window whose rebuilt row
  // changes length is refused ("fixed-width UPDATE changed the encoded row
  // length") and left untouched.
  Result<void, SqlError> set_column(std::size_t n, const Value& v, Bytes& scratch);

 private:
  explicit EncodedRowView(std::span<std::uint8_t> window) : window_(window), is_window_(true) {}
  Result<void, SqlError> parse_header();

  Bytes owned_;
  std::span<std::uint8_t> window_;
  bool is_window_ = false;
  // Parse cache.
  bool parsed_ = false;
  bool compact_ = false;
  std::size_t count_ = 0;
  std::size_t next_offset_ = 0;
  std::vector<std::optional<CellSpan>> spans_;  // columns parsed so far
};

}  // namespace orvanta::sql::write
