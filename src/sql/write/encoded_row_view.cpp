/*
 * Reads and patches single columns of an encoded row by measuring its cells from left to right and
 * remembering each span. A read parses the header on first use, then extends the remembered spans
 * as far as the wanted column. A write that cannot patch the cell where it lies rebuilds the row
 * and drops the spans, so the next read starts from the header again.
 */
#include "sql/write/encoded_row_view.h"

#include <algorithm>

namespace orvanta::sql::write {

Result<void, SqlError> EncodedRowView::parse_header() {
  if (window_.size() < 2) return std::unexpected(invalid_value("row data too short"));
  const std::uint16_t header = static_cast<std::uint16_t>(window_[0] | (window_[1] << 8));
  const std::size_t count = header & 0x7FFFu;
  if (window_.size() < 2 + (count + 7) / 8) return std::unexpected(invalid_value("truncated null bitmap"));
  parsed_ = true;
  compact_ = (header & kCompactCellFlag) != 0;
  count_ = count;
  // A row of 9 columns has 2 bitmap bytes, so its first cell starts at offset 4.
  next_offset_ = 2 + (count + 7) / 8;
  spans_.clear();
  return {};
}

Result<std::optional<CellSpan>, SqlError> EncodedRowView::column_span(std::size_t n) {
  if (!parsed_) ORV_CHECK(parse_header());
  if (n >= count_) return std::nullopt;
  while (spans_.size() <= n) {
    const std::size_t i = spans_.size();
    // A set bit means NULL, which takes no cell bytes, so next_offset_ stays put. Column 10 is bit
    // 2 of byte 3.
    if ((window_[2 + i / 8] >> (i % 8)) & 1u) {
      spans_.push_back(std::nullopt);
      continue;
    }
    const CellSpan cell = ORV_TRY(row_column_span(window_, next_offset_, compact_));
    spans_.push_back(cell);
    next_offset_ = cell.next;
  }
  return spans_[n];
}

Result<Value, SqlError> EncodedRowView::decode_column(std::size_t n) {
  const std::optional<CellSpan> span = ORV_TRY(column_span(n));
  if (!span) return Value();
  return decode_column_value(span->code,
                             std::span<const std::uint8_t>(window_).subspan(span->payload_offset, span->payload_size));
}

Result<void, SqlError> EncodedRowView::collect_columns(
    std::span<const std::pair<std::size_t, std::size_t>> pairs, std::span<Value> out) {
  for (const auto& [target, index] : pairs) out[target] = ORV_TRY(decode_column(index));
  return {};
}

Result<void, SqlError> EncodedRowView::set_column(std::size_t n, const Value& v, Bytes& scratch) {
  if (!v.is_null()) {
    const std::optional<CellSpan> span = ORV_TRY(column_span(n));
    // A cell's type byte sits just before its payload (and its length word).
    if (span) {
      // With the payload at offset 20, the cell starts at 19 in the compact fixed-width form and
      // at 15 otherwise.
      const std::size_t cell_start =
          span->payload_offset - ((compact_ && is_fixed_width_code(span->code)) ? 1 : 5);
      if (ORV_TRY(EncodedRow::patch_cell(window_, cell_start, compact_, v))) {
        // The offsets still hold after a patch; only the type code can differ.
        spans_[n]->code = window_[cell_start];
        return {};
      }
    }
  }
  ORV_CHECK(EncodedRow::set_column(window_, n, v, scratch));
  if (is_window_) {
    if (scratch.size() != window_.size()) {
      return std::unexpected(invalid_value("fixed-width UPDATE changed the encoded row length"));
    }
    std::copy(scratch.begin(), scratch.end(), window_.begin());
  } else {
    // The swap leaves the old buffer in scratch for reuse, and window_ must then be pointed at the
    // new bytes.
    owned_.swap(scratch);
    window_ = owned_;
  }
  parsed_ = false;
  spans_.clear();
  return {};
}

}  // namespace orvanta::sql::write
