/*
 * Builds a tsvector in memory, writes it as bytes, reads those bytes back and prints them.
 * LexemeMap keeps lexemes and positions sorted as they arrive, so encode() only has to walk the
 * map to produce the stored order. TsVectorReader goes the other way, one record at a time and
 * with every length checked against the bytes left, and append_tsvector_text() is built on it.
 */
#include "sql/fts/tsvector.h"

#include <algorithm>
#include <memory>

#include "common/endian.h"
#include "common/internal_error.h"
#include "sql/value/byte_append.h"
#include "sql/value/utf8.h"

namespace orvanta::sql::fts {
namespace {

// Position list order: by position, then by weight.
bool position_less(std::uint16_t a, std::uint16_t b) {
  // Raw values cannot be compared directly because the weight sits in the top bits: position 1
  // with weight A is 0xC001, larger than position 2 with weight D, 0x0002, yet must come first.
  const std::uint16_t pa = position_of(a), pb = position_of(b);
  return pa != pb ? pa < pb : weight_of(a) < weight_of(b);
}

std::vector<std::uint16_t>& entry_of(LexemeEntries& entries, std::string_view lexeme) {
  // The map's transparent comparison finds a string_view as it is; a std::string is built only for
  // a lexeme not seen before.
  auto it = entries.find(lexeme);
  if (it == entries.end()) it = entries.emplace(std::string(lexeme), std::vector<std::uint16_t>{}).first;
  return it->second;
}

// A null poll means that the call cannot fail: each error return below is taken only with a poll,
// and tsvector_encode_uncancellable() depends on that when it dereferences the result.
Result<SharedBytes, SqlError> encode(const LexemeMap& map, StepPoll* poll) {
  Bytes out;
  // A starting capacity only; long lexemes or position lists make the buffer grow.
  out.reserve(map.entries().size() * 16 + 8);
  out.push_back(map.position_overflow() ? 1 : 0);
  append_u32_le(out, static_cast<std::uint32_t>(map.entries().size()));
  for (const auto& [lexeme, positions] : map.entries()) {
    if (poll != nullptr) ORV_CHECK(poll->step());
    if (lexeme.size() > kMaxLexemeBytes) {
      if (poll != nullptr) return std::unexpected(lexeme_too_long(lexeme.size()));
      unreachable("FTS lexeme exceeds 65,535 bytes");
    }
    append_u16_le(out, static_cast<std::uint16_t>(lexeme.size()));
    out.insert(out.end(), lexeme.begin(), lexeme.end());
    // The narrowing is lossless, since LexemeMap::add() stops a list at kMaxPositionsPerLexeme.
    append_u16_le(out, static_cast<std::uint16_t>(positions.size()));
    for (const std::uint16_t v : positions) {
      if (poll != nullptr) ORV_CHECK(poll->step());
      append_u16_le(out, v);
    }
  }
  if (poll != nullptr) ORV_CHECK(poll->check());
  return std::make_shared<const Bytes>(std::move(out));
}

}  // namespace

Result<void, SqlError> LexemeMap::add(std::string_view lexeme, std::uint16_t position, std::uint8_t weight) {
  if (lexeme.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(lexeme.size()));
  if (position == 0) {
    position_overflow_ = true;
    return {};
  }
  if (position > kMaxPosition) {
    position_overflow_ = true;
    position = kMaxPosition;
  }
  std::vector<std::uint16_t>& list = entry_of(entries_, lexeme);
  // Tested after entry_of(), so the lexeme itself exists by now. A full list keeps the values it
  // was offered first, even when the new position is smaller.
  if (list.size() >= kMaxPositionsPerLexeme) return {};
  // The shift binds tighter than the "or": position 5 with weight 3 gives 3 * 16384 + 5 = 49157.
  const auto value = static_cast<std::uint16_t>(position | (weight & 3) << 14);
  const auto at = std::lower_bound(list.begin(), list.end(), value, position_less);
  // position_less() orders by both parts of the value, so an equal value can only be at this spot.
  // The same position with another weight is a separate value: 3 and 3A both stay.
  if (at != list.end() && *at == value) return {};
  list.insert(at, value);
  return {};
}

Result<void, SqlError> LexemeMap::add_lexeme(std::string_view lexeme) {
  if (lexeme.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(lexeme.size()));
  entry_of(entries_, lexeme);
  return {};
}

Result<SharedBytes, SqlError> tsvector_encode(const LexemeMap& map, const CancelFlag* cancel) {
  if (cancel == nullptr) return tsvector_encode_uncancellable(map);
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  StepPoll poll(cancel);
  return encode(map, &poll);
}

SharedBytes tsvector_encode_uncancellable(const LexemeMap& map) { return *encode(map, nullptr); }

Result<Value, SqlError> tsvector_value(const LexemeMap& map, const CancelFlag* cancel) {
  return Value::tsvector_shared(ORV_TRY(tsvector_encode(map, cancel)));
}

// Reads the count behind the flag byte without a check of its own, so open() must have made sure
// of the five header bytes first.
TsVectorReader::TsVectorReader(std::span<const std::uint8_t> bytes)
    : bytes_(bytes), count_(load_u32_le(bytes.data() + 1)), left_(count_) {}

Result<TsVectorReader, SqlError> TsVectorReader::open(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(invalid_value("empty tsvector"));
  if (bytes.size() < kTsVectorHeaderBytes) return std::unexpected(invalid_value("truncated tsvector header"));
  return TsVectorReader(bytes);
}

Result<std::optional<TsVectorRecord>, SqlError> TsVectorReader::next() {
  if (left_ == 0) return std::nullopt;
  --left_;
  // Cannot wrap below zero, because offset_ moves only past bytes already found to be there. After
  // an error it may stand inside a record, so reading should not go on.
  auto remaining = [&] { return bytes_.size() - offset_; };
  if (remaining() < 2) return std::unexpected(invalid_value("truncated tsvector lex"));
  const std::uint16_t n = load_u16_le(bytes_.data() + offset_);
  offset_ += 2;
  if (remaining() < n) return std::unexpected(invalid_value("truncated lex bytes"));
  TsVectorRecord record;
  record.lexeme = std::string_view(reinterpret_cast<const char*>(bytes_.data() + offset_), n);
  offset_ += n;
  if (remaining() < 2) return std::unexpected(invalid_value("truncated pos count"));
  const std::uint16_t m = load_u16_le(bytes_.data() + offset_);
  offset_ += 2;
  // Checked before the resize, so a false count cannot cause an allocation larger than the input
  // backs up.
  if (remaining() < 2 * static_cast<std::size_t>(m)) return std::unexpected(invalid_value("truncated positions"));
  record.positions.resize(m);
  for (std::uint16_t i = 0; i < m; ++i) record.positions[i] = load_u16_le(bytes_.data() + offset_ + 2 * i);
  offset_ += 2 * static_cast<std::size_t>(m);
  return record;
}

// Text is appended as records are read, so after an error out keeps whatever was written up to
// then.
Result<void, SqlError> append_tsvector_text(std::span<const std::uint8_t> bytes, const CancelFlag* cancel,
                                            std::string& out) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  TsVectorReader reader = ORV_TRY(TsVectorReader::open(bytes));
  StepPoll poll(cancel);
  bool first = true;
  while (auto record = ORV_TRY(reader.next())) {
    ORV_CHECK(poll.step());
    if (!first) out += ' ';
    first = false;
    out += '\'';
    const auto* lexeme = reinterpret_cast<const std::uint8_t*>(record->lexeme.data());
    for (const char c : utf8_lossy({lexeme, record->lexeme.size()})) {
      // Looking at single bytes is enough: no byte of a multi-byte UTF-8 character equals a quote
      // or a backslash.
      if (c == '\'' || c == '\\') out += c;  // doubled, as the text reader reads them
      out += c;
    }
    out += '\'';
    for (std::size_t i = 0; i < record->positions.size(); ++i) {
      ORV_CHECK(poll.step());
      const std::uint16_t v = record->positions[i];
      out += i == 0 ? ':' : ',';
      out += std::to_string(position_of(v));
      static constexpr const char* kWeightLetters[] = {"", "C", "B", "A"};
      // weight_of() yields 0 to 3, always a valid index: 0xC003 prints as "3A", 0x0003 as "3".
      out += kWeightLetters[weight_of(v)];
    }
  }
  return poll.check();
}

}  // namespace orvanta::sql::fts
