// Errors of the SQL tokenizer and parser.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/result.h"

namespace orvanta::sql::parser {

enum class ParserErrorKind : uint8_t {
  Tokenizer,       // malformed token (unterminated string, invalid UTF-8, ...)
  Syntax,          // the grammar does not accept the token stream
  RecursionLimit,  // nesting or chaining deeper than the parser allows
};

// The text of a recursion-limit error; callers quote it in their own messages.
inline constexpr const char* kRecursionLimitMessage = "recursion limit exceeded";

struct ParserError {
  ParserErrorKind kind = ParserErrorKind::Syntax;
  std::string message;  // the parser's own wording, without any prefix
  bool operator==(const ParserError&) const = default;
};

template <class T>
using ParseResult = std::expected<T, ParserError>;

inline ParserError recursion_limit_error() {
  return ParserError{ParserErrorKind::RecursionLimit, kRecursionLimitMessage};
}

}  // namespace orvanta::sql::parser
