// The SQL tokenizer.
//
// Lexical rules come from the dialect (identifier characters, delimited
// identifier quotes, custom-operator characters). Strings: '...' with ''
// escapes, $tag$...$tag$ dollar quoting, and E'', U&'', X'', B'', N'' as
// tokens of their own. Comments: -- to the end of the line and non-nesting
// /* */. Placeholders: $n, $name and ? (the parser decides whether ? is a
// placeholder or an operator). Number tokens keep their text; a number
// glued to an identifier character (0x10, 1_000, 1e) is an error.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser/parser_error.h"
#include "sql/parser/token.h"

namespace orvanta::sql::parser {

class Dialect;

struct TokenizeResult {
  // Tokens up to the end of the text or to the error, always followed by one
  // Eof token.
  std::vector<Token> tokens;
  std::optional<ParserError> error;
  uint32_t error_offset = 0;  // byte offset where the failing token starts
};

// With `keep_trivia`, white space and comments are kept as tokens, with their
// span (offset, end) and no text of their own: a comment may be megabytes
// long, and the caller can read it in `sql`.
TokenizeResult tokenize(std::string_view sql, const Dialect& dialect, bool keep_trivia = false);

// Whether `ch` may stand in the tag of a dollar quote ($tag$...$tag$) or in
// a placeholder's name.
bool is_dollar_tag_char(char ch);

class Lexer;

// The tokens of tokenize (without trivia) one at a time, made as they are
// asked for, so that a parser going through a long script holds only the
// tokens it has not yet released. The text must outlive the stream.
class TokenStream {
 public:
  TokenStream(std::string_view sql, const Dialect& dialect);
  ~TokenStream();
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  // The next token; Eof at the end of the text or at the error, and again on
  // every later call.
  Token next();
  // The tokenizer's error, once next() has come to it.
  const std::optional<ParserError>& error() const noexcept;
  // Reads to the end of the text, so that error() covers all of it.
  void finish();

 private:
  std::unique_ptr<Lexer> lexer_;
};

}  // namespace orvanta::sql::parser
