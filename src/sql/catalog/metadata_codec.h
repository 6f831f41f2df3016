// The small reader and writer of catalog rows: little-endian integers, short
// texts (u16 length and the bytes), long texts (u32 length and the bytes) and
// optional short texts (length 0: none).
//
// Layer: sql/catalog. Every read that runs out of bytes is "truncated schema
// metadata"; texts read back with each invalid UTF-8 sequence as U+FFFD;
// bytes after the last field are never looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::catalog {

class MetadataReader {
 public:
  explicit MetadataReader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::size_t left() const noexcept { return b_.size() - pos_; }

  Result<std::uint8_t, SqlError> u8();
  Result<std::uint16_t, SqlError> u16();
  Result<std::uint32_t, SqlError> u32();
  Result<std::uint64_t, SqlError> u64();
  Result<std::string, SqlError> text(std::size_t n);
  Result<std::string, SqlError> short_text();
  Result<std::string, SqlError> long_text();
  Result<std::optional<std::string>, SqlError> optional_short_text();

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Appends fields; a u16 field over 65535 or a long text over 4294967295 bytes
// fails with the writer's messages.
class MetadataWriter {
 public:
  explicit MetadataWriter(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  Result<void, SqlError> u16_count(std::size_t n);
  void u64(std::uint64_t v);
  Result<void, SqlError> short_text(std::string_view s);
  Result<void, SqlError> long_text(std::string_view s);
  Result<void, SqlError> optional_short_text(const std::optional<std::string>& s) {
    return short_text(s ? std::string_view(*s) : std::string_view());
  }

 private:
  Bytes& out_;
};

}  // namespace orvanta::sql::catalog
