/*
 * Decodes and encodes the fields of catalog rows, over one forward-only read position and one
 * growing output buffer. Each read checks the bytes left before it touches the span and moves the
 * position only once the value is taken, so a field that is cut short does not advance past
 * itself. The length-prefixed reads are an integer read followed by text(), and the writers emit
 * the same layout, low byte first. Fields carry no tags, so a row must be read in the order and
 * widths in which it was written.
 */
#include "sql/catalog/metadata_codec.h"

#include "common/endian.h"
#include "sql/value/utf8.h"

namespace orvanta::sql::catalog {

namespace {

SqlError truncated() { return invalid_value("truncated schema metadata"); }

}  // namespace

Result<std::uint8_t, SqlError> MetadataReader::u8() {
  if (left() < 1) return std::unexpected(truncated());
  return b_[pos_++];
}

Result<std::uint16_t, SqlError> MetadataReader::u16() {
  if (left() < 2) return std::unexpected(truncated());
  const std::uint16_t v = load_u16_le(b_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<std::uint32_t, SqlError> MetadataReader::u32() {
  if (left() < 4) return std::unexpected(truncated());
  const std::uint32_t v = load_u32_le(b_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<std::uint64_t, SqlError> MetadataReader::u64() {
  if (left() < 8) return std::unexpected(truncated());
  const std::uint64_t v = load_u64_le(b_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<std::string, SqlError> MetadataReader::text(std::size_t n) {
  if (left() < n) return std::unexpected(truncated());
  std::string s = utf8_lossy(b_.subspan(pos_, n));
  pos_ += n;
  return s;
}

Result<std::string, SqlError> MetadataReader::short_text() { return text(ORV_TRY(u16())); }
Result<std::string, SqlError> MetadataReader::long_text() { return text(ORV_TRY(u32())); }

Result<std::optional<std::string>, SqlError> MetadataReader::optional_short_text() {
  const std::uint16_t n = ORV_TRY(u16());
  // An empty text and an absent one share length 0, so an empty string written as optional reads
  // back as none.
  if (n == 0) return std::optional<std::string>();
  return std::optional<std::string>(ORV_TRY(text(n)));
}

Result<void, SqlError> MetadataWriter::u16_count(std::size_t n) {
  // Tested before the narrowing casts, which would store 65536 as 0. A count of 258 is written as
  // the bytes 2, 1.
  if (n > 0xFFFF) return std::unexpected(invalid_value("schema metadata field exceeds 65535 bytes or entries"));
  out_.push_back(static_cast<std::uint8_t>(n));
  out_.push_back(static_cast<std::uint8_t>(n >> 8));
  return {};
}

void MetadataWriter::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Result<void, SqlError> MetadataWriter::short_text(std::string_view s) {
  // The length goes first; when it is refused, nothing has been appended.
  ORV_CHECK(u16_count(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return {};
}

Result<void, SqlError> MetadataWriter::long_text(std::string_view s) {
  if (s.size() > 0xFFFFFFFFull) {
    return std::unexpected(invalid_value("schema metadata text exceeds 4294967295 bytes"));
  }
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out_.insert(out_.end(), s.begin(), s.end());
  return {};
}

}  // namespace orvanta::sql::catalog
