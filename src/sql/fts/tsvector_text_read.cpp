// The tsvector text syntax read as PostgreSQL reads it; see text_form_read.h.
#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "sql/fts/text_form_read.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

bool is_tsvector_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_position_digit(char c) { return c >= '0' && c <= '9'; }

// The weight a letter after a position gives (A 3 .. D 0), or none.
std::optional<std::uint8_t> weight_letter(char c) {
  switch (c) {
    case 'a': case 'A': case '*': return 3;
    case 'b': case 'B': return 2;
    case 'c': case 'C': return 1;
    case 'd': case 'D': return 0;
    default: return std::nullopt;
  }
}

class TsVectorTextReader {
 public:
  TsVectorTextReader(std::string_view text, const CancelFlag* cancel) : in_(text), poll_(cancel) {}

  Result<Value, SqlError> read() {
    ORV_CHECK(poll_.check());
    while (true) {
      while (at_ < in_.size() && is_tsvector_space(in_[at_])) ORV_CHECK(advance());
      if (at_ == in_.size()) break;
      std::string lexeme = ORV_TRY(in_[at_] == '\'' ? quoted_lexeme() : bare_lexeme());
      if (lexeme.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(lexeme.size()));
      // A colon right after the lexeme opens its positions; otherwise the
      // next entry follows (at once after a closing quote).
      if (at_ < in_.size() && in_[at_] == ':') {
        ++at_;
        ORV_CHECK(positions(lexeme));
      } else {
        ORV_CHECK(map_.add_lexeme(lexeme));
      }
    }
    return tsvector_value(map_, poll_.flag());
  }

 private:
  SqlError malformed(std::size_t offset, std::string_view what) const {
    return invalid_value(fmt::format("malformed tsvector text at offset {}: {}", offset, what));
  }

  Result<void, SqlError> advance() {
    ORV_CHECK(poll_.step());
    ++at_;
    return {};
  }

  // The byte after a backslash, taken as it is.
  Result<char, SqlError> escaped() {
    if (at_ + 1 >= in_.size()) return std::unexpected(malformed(at_, "nothing follows the backslash"));
    ORV_CHECK(advance());
    const char c = in_[at_];
    ORV_CHECK(advance());
    return c;
  }

  // From the opening quote through the closing one: a doubled quote inside
  // is one quote, a backslash takes the next byte. Nothing between the
  // quotes is the empty lexeme (a stored value may hold one).
  Result<std::string, SqlError> quoted_lexeme() {
    const std::size_t open = at_;
    ORV_CHECK(advance());
    std::string text;
    while (true) {
      if (at_ >= in_.size()) return std::unexpected(malformed(open, "unterminated quoted lexeme"));
      const char c = in_[at_];
      if (c == '\\') {
        text += ORV_TRY(escaped());
      } else if (c != '\'') {
        text += c;
        ORV_CHECK(advance());
      } else if (at_ + 1 < in_.size() && in_[at_ + 1] == '\'') {
        text += '\'';
        ORV_CHECK(advance());
        ORV_CHECK(advance());
      } else {
        ORV_CHECK(advance());
        return text;
      }
    }
  }

  // Its first byte whatever it is, then up to a space, a colon or the end; a
  // backslash takes the next byte.
  Result<std::string, SqlError> bare_lexeme() {
    std::string text;
    const std::size_t start = at_;
    while (at_ < in_.size() && !is_tsvector_space(in_[at_]) && (at_ == start || in_[at_] != ':')) {
      if (in_[at_] == '\\') {
        text += ORV_TRY(escaped());
      } else {
        text += in_[at_];
        ORV_CHECK(advance());
      }
    }
    return text;
  }

  // After the colon: positions separated by ",", each decimal digits and at
  // most one weight letter (A, B, C, D in either case, or "*" for A), the
  // list ending at a space or the end. A position past 16,383 is 16,383.
  Result<void, SqlError> positions(const std::string& lexeme) {
    while (true) {
      const std::size_t start = at_;
      std::uint64_t position = 0;
      while (at_ < in_.size() && is_position_digit(in_[at_])) {
        position = std::min<std::uint64_t>(position * 10 + static_cast<std::uint64_t>(in_[at_] - '0'),
                                           std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1);
        ORV_CHECK(advance());
      }
      if (at_ == start) return std::unexpected(malformed(start, "expected a position"));
      if (position == 0) return std::unexpected(malformed(start, "a position must be 1 or more"));
      if (position > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(malformed(start, "position out of range"));
      }
      std::uint8_t weight = 0;
      if (at_ < in_.size()) {
        if (const auto letter = weight_letter(in_[at_])) {
          weight = *letter;
          ORV_CHECK(advance());
        }
      }
      ORV_CHECK(map_.add(lexeme, static_cast<std::uint16_t>(std::min<std::uint64_t>(position, kMaxPosition)), weight));
      if (at_ == in_.size() || is_tsvector_space(in_[at_])) return {};
      if (in_[at_] != ',') return std::unexpected(malformed(at_, "expected \",\" or a space after a position"));
      ORV_CHECK(advance());
    }
  }

  std::string_view in_;
  std::size_t at_ = 0;
  StepPoll poll_;
  LexemeMap map_;
};

}  // namespace

Result<Value, SqlError> read_tsvector_text(std::string_view text, const CancelFlag* cancel) {
  return TsVectorTextReader(text, cancel).read();
}

}  // namespace orvanta::sql::fts
