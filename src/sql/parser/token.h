// Tokens of the SQL tokenizer.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta::sql::parser {

enum class TokenKind : uint8_t {
  Eof,
  Word,            // identifier or keyword; quoted when `quote` != 0
  Number,          // text as written
  String,          // '...'             text: content
  DollarString,    // $tag$...$tag$     text: content, tag
  EscapedString,   // E'...'            text: content as written
  UnicodeString,   // U&'...'           text: content as written
  HexString,       // X'...'            text: content
  BitString,       // B'...'            text: content
  NationalString,  // N'...'            text: content
  Placeholder,     // $1, $name, $+2    text: as written
  Symbol,          // operator or punctuation; text: as written
  Whitespace,      // only with trivia
  Comment,         // only with trivia; text: as written, delimiters included
  Hint,            // /*+ ... */ under a dialect with optimizer hints; text: between "/*+" and "*/"
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;
  std::string upper;  // unquoted Word: ASCII upper-case text, for keyword tests
  std::string tag;    // DollarString
  char quote = 0;     // Word: 0, '"', '`' or '['
  uint32_t offset = 0;  // byte range [offset, end) in the source text
  uint32_t end = 0;
  uint32_t line = 1;    // 1-based, for messages
  uint32_t column = 1;  // 1-based, in bytes

  bool is_word() const noexcept { return kind == TokenKind::Word; }
  // An unquoted word equal to `kw` (given in upper case).
  bool is_keyword(const char* kw) const noexcept { return kind == TokenKind::Word && quote == 0 && upper == kw; }
  bool is_symbol(const char* s) const noexcept { return kind == TokenKind::Symbol && text == s; }
  bool is_trivia() const noexcept { return kind == TokenKind::Whitespace || kind == TokenKind::Comment; }
};

// Rendering of a token for "found: ..." messages.
std::string describe_token(const Token& token);

}  // namespace orvanta::sql::parser
