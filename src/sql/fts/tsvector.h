// The tsvector: a document as distinct lexemes, each with its positions and
// their weights. LexemeMap builds one, the encoders write the stored form and
// TsVectorReader reads it back.
//
// Stored form, little-endian: a flag byte (bit 0: some occurrence lay past
// position 16,383), a u32 lexeme count, then per lexeme in ascending byte
// order: u16 length, the bytes, u16 position count, the u16 position values
// (bits 0-13 the position 1..16,383, bits 14-15 the weight D=0 .. A=3).
//
// Layer: sql (fts).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/fts/fts_common.h"
#include "sql/value/value.h"

namespace orvanta::sql::fts {

inline constexpr std::size_t kTsVectorHeaderBytes = 5;

inline std::uint16_t position_of(std::uint16_t value) { return value & 0x3FFF; }
inline std::uint8_t weight_of(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 14); }

using LexemeEntries = std::map<std::string, std::vector<std::uint16_t>, std::less<>>;

// A document being built. Lexemes in unsigned byte order; each position list
// sorted by position, then weight, without repeats, at most 255 values.
class LexemeMap {
 public:
  // Adds one occurrence. A position past 16,383 is stored as 16,383 and sets
  // the overflow flag, so a long document keeps every lexeme (only its
  // positions become unreliable); position 0 sets the flag and adds nothing.
  // A 256th position of one lexeme is dropped.
  Result<void, SqlError> add(std::string_view lexeme, std::uint16_t position, std::uint8_t weight);
  // Makes sure the lexeme is present, keeping any positions it has.
  Result<void, SqlError> add_lexeme(std::string_view lexeme);

  bool position_overflow() const noexcept { return position_overflow_; }
  void set_position_overflow() noexcept { position_overflow_ = true; }
  const LexemeEntries& entries() const noexcept { return entries_; }

 private:
  LexemeEntries entries_;
  bool position_overflow_ = false;
};

// The stored bytes of a map; polls the flag once per lexeme and per position
// value (every 256 steps) and once at the end.
Result<SharedBytes, SqlError> tsvector_encode(const LexemeMap& map, const CancelFlag* cancel);
// The same bytes without polling.
SharedBytes tsvector_encode_uncancellable(const LexemeMap& map);
// A TSVECTOR value of the map, polling when a flag is given.
Result<Value, SqlError> tsvector_value(const LexemeMap& map, const CancelFlag* cancel);

struct TsVectorRecord {
  std::string_view lexeme;               // borrowed from the stored bytes
  std::vector<std::uint16_t> positions;  // stored values, in stored order
};

// Reads a stored tsvector record by record. Checks the header and the record
// bounds only: not UTF-8, order, repeats or position values.
class TsVectorReader {
 public:
  // "empty tsvector" for no bytes, "truncated tsvector header" for 1 to 4.
  static Result<TsVectorReader, SqlError> open(std::span<const std::uint8_t> bytes);

  // The next record, or none at the end (bytes after the last record are
  // ignored); "truncated tsvector lex", "truncated lex bytes", "truncated pos
  // count", "truncated positions" for records that run past the bytes.
  Result<std::optional<TsVectorRecord>, SqlError> next();

  bool position_overflow() const noexcept { return (bytes_[0] & 1) != 0; }
  std::uint32_t count() const noexcept { return count_; }

 private:
  explicit TsVectorReader(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = kTsVectorHeaderBytes;
  std::uint32_t count_ = 0;
  std::uint32_t left_ = 0;
};

// Appends the text form ('a':1,3A 'b') of a stored tsvector: lexemes between
// single quotes, a quote or backslash inside doubled ('don''t'), invalid
// UTF-8 as U+FFFD; positions with their weight letter (nothing for D). Polls
// every 256 lexemes and positions.
Result<void, SqlError> append_tsvector_text(std::span<const std::uint8_t> bytes, const CancelFlag* cancel,
                                            std::string& out);

}  // namespace orvanta::sql::fts
