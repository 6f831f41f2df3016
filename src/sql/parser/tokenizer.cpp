#include "sql/parser/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <fmt/core.h>

#include "sql/parser/dialect.h"
#include "sql/parser/unicode_text.h"

namespace orvanta::sql::parser {

namespace {

// Multi-character operators the parser knows, longest first within each
// starting character so that a prefix scan finds the longest match.
constexpr std::string_view kKnownOperators[] = {
    "!~~*", "&<|", "|&>", "!~~", "!~*", "~~*", "->>", "#>>", "<=>", "<->", "?-|", "?||",
    "<<|", "|>>", "@-@", "||/", "<=", ">=", "<>", "!=", "==", "||", "//", "<<", ">>",
    "&&", "^@", "##", "->", "#>", "@>", "<@", "#-", "@?", "@@", "?&", "?|", "?-", "&<",
    "&>", "<^", ">^", "?#", "~=", "~*", "!~", "~~", "!!", "|/", "=>", "&", "|", "^", "#", "~",
};

constexpr size_t longest_known_operator() {
  size_t n = 0;
  for (std::string_view op : kKnownOperators) n = std::max(n, op.size());
  return n;
}
constexpr size_t kLongestKnownOperator = longest_known_operator();

bool is_single_char_operator(char ch) {
  return ch == '+' || ch == '-' || ch == '*' || ch == '/' || ch == '%' || ch == '<' || ch == '>' ||
         ch == '=' || ch == '!' || ch == '~' || ch == '^' || ch == '&' || ch == '|' || ch == '?' ||
         ch == '@' || ch == '#';
}

bool is_known_operator(std::string_view op) {
  if (op.size() == 1) return is_single_char_operator(op[0]);
  for (std::string_view known : kKnownOperators)
    if (known == op) return true;
  return false;
}

bool is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

bool is_dollar_tag_char(char ch) {
  return is_ascii_digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
}

class Lexer {
 public:
  Lexer(std::string_view text, const Dialect& dialect, bool keep_trivia)
      : text_(text), full_(text), dialect_(dialect), keep_trivia_(keep_trivia) {
    bad_ = find_invalid_utf8(text_);
    text_ = text_.substr(0, bad_);
  }

  TokenizeResult run() {
    while (!finished_) produce();
    return std::move(result_);
  }

  // Tokens on demand: steps until at least one token is ready (or the text
  // is done, the last token then being Eof), so that a long text is never
  // held as tokens all at once.
  Token next() {
    if (head_ == result_.tokens.size()) {
      result_.tokens.clear();
      head_ = 0;
      if (!finished_) produce_some();
    }
    if (head_ < result_.tokens.size()) {
      Token t = std::move(result_.tokens[head_++]);
      if (t.kind == TokenKind::Eof) eof_ = t;
      return t;
    }
    return eof_;
  }

  const std::optional<ParserError>& error() const noexcept { return result_.error; }

 private:
  void produce_some() {
    while (result_.tokens.empty() && !finished_) produce();
  }

  // One token's worth of text, or the end of the text.
  void produce() {
    if (pos_ < text_.size() && !result_.error) return step();
    if (bad_ < full_.size()) {
      // Reported even when the cut-off text failed first: the bad byte is the cause.
      const size_t earlier = result_.error ? result_.error_offset : bad_;
      pos_ = bad_;
      start_token();
      fail(fmt::format("invalid UTF-8 in SQL text at byte offset {}", bad_));
      result_.error_offset = static_cast<uint32_t>(std::min(earlier, bad_));
    }
    Token eof;
    eof.kind = TokenKind::Eof;
    eof.offset = eof.end = static_cast<uint32_t>(result_.error ? result_.error_offset : pos_);
    eof.line = line_;
    eof.column = static_cast<uint32_t>(pos_ - line_start_ + 1);
    result_.tokens.push_back(std::move(eof));
    finished_ = true;
  }

 private:
  char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  // Moves over `n` bytes, counting the line feeds among them (memchr over
  // the span, so long runs cost one pass).
  void advance(size_t n) {
    const size_t end = std::min(text_.size(), pos_ + n);
    const char* base = text_.data();
    for (const void* nl = std::memchr(base + pos_, '\n', end - pos_); nl != nullptr;
         nl = std::memchr(base + line_start_, '\n', end - line_start_)) {
      ++line_;
      line_start_ = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
    }
    pos_ = end;
  }

  // The offset of the next `ch` at or after `from`, or the end of the text.
  size_t find_byte(size_t from, char ch) const {
    const void* at = std::memchr(text_.data() + from, ch, text_.size() - from);
    return at == nullptr ? text_.size() : static_cast<size_t>(static_cast<const char*>(at) - text_.data());
  }

  void start_token() {
    tok_start_ = pos_;
    tok_line_ = line_;
    tok_column_ = static_cast<uint32_t>(pos_ - line_start_ + 1);
  }

  void emit(TokenKind kind, std::string text) {
    if (!keep_trivia_ && (kind == TokenKind::Whitespace || kind == TokenKind::Comment)) return;
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    t.offset = static_cast<uint32_t>(tok_start_);
    t.end = static_cast<uint32_t>(pos_);
    t.line = tok_line_;
    t.column = tok_column_;
    result_.tokens.push_back(std::move(t));
  }

  void fail(std::string message) {
    result_.error = ParserError{ParserErrorKind::Tokenizer,
                                fmt::format("{} at Line: {}, Column: {}", message, tok_line_, tok_column_)};
    result_.error_offset = static_cast<uint32_t>(tok_start_);
  }

  char32_t code_point(size_t& len) const {
    char32_t cp = 0;
    len = decode_utf8(text_, pos_, cp);
    if (len == 0) len = 1;  // cannot happen: the text was validated
    return cp;
  }

  void step() {
    start_token();
    const char ch = peek();
    if (is_ascii_whitespace(ch)) return whitespace();
    if (at("--")) return line_comment();
    if (at("/*")) return block_comment();
    if (ch == '\'') return quoted_string(TokenKind::String, 1, false);
    if ((ch == 'E' || ch == 'e') && peek(1) == '\'') return quoted_string(TokenKind::EscapedString, 2, true);
    if ((ch == 'N' || ch == 'n') && peek(1) == '\'') return quoted_string(TokenKind::NationalString, 2, false);
    if ((ch == 'X' || ch == 'x') && peek(1) == '\'') return quoted_string(TokenKind::HexString, 2, false);
    if ((ch == 'B' || ch == 'b') && peek(1) == '\'') return quoted_string(TokenKind::BitString, 2, false);
    if ((ch == 'U' || ch == 'u') && peek(1) == '&' && peek(2) == '\'')
      return quoted_string(TokenKind::UnicodeString, 3, true);
    size_t len = 0;
    const char32_t cp = code_point(len);
    if (dialect_.is_delimited_identifier_start(cp)) return delimited_identifier(ch);
    if (is_ascii_digit(ch) || (ch == '.' && is_ascii_digit(peek(1)))) return number();
    if (ch == '$') return dollar();
    if (dialect_.is_identifier_start(cp)) return word();
    if (ch == ':') {
      if (peek(1) == ':' || peek(1) == '=') {
        advance(2);
        return emit(TokenKind::Symbol, std::string(text_.substr(tok_start_, 2)));
      }
      advance(1);
      return emit(TokenKind::Symbol, ":");
    }
    if (dialect_.is_custom_operator_part(cp)) return operator_run();
    if (is_single_char_operator(ch)) return known_operator();
    advance(len);
    emit(TokenKind::Symbol, std::string(text_.substr(tok_start_, len)));
  }

  void whitespace() {
    while (pos_ < text_.size() && is_ascii_whitespace(peek())) advance(1);
    emit_trivia(TokenKind::Whitespace);
  }

  // White space and comments are kept (when asked for) by their span only.
  void emit_trivia(TokenKind kind) {
    if (keep_trivia_) emit(kind, std::string());
  }

  void line_comment() {
    advance(find_byte(pos_, '\n') - pos_);
    emit_trivia(TokenKind::Comment);
  }

  void block_comment() {
    const size_t close = text_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) {
      advance(text_.size() - pos_);
      return fail("Unexpected EOF while in a multi-line comment");
    }
    advance(close + 2 - pos_);
    if (!keep_trivia_ && dialect_.supports_optimizer_hints() && text_.substr(tok_start_, 3) == "/*+")
      return emit(TokenKind::Hint, std::string(text_.substr(tok_start_ + 3, pos_ - tok_start_ - 5)));
    emit_trivia(TokenKind::Comment);
  }

  // Reads '...' after a prefix of `prefix_len` bytes (the quote included).
  // With `raw`, backslash escapes are honoured when finding the end and the
  // content is kept as written; otherwise '' stands for one quote.
  void quoted_string(TokenKind kind, size_t prefix_len, bool raw) {
    advance(prefix_len);
    std::string content;
    const size_t body = pos_;
    if (!raw) content.reserve(find_byte(pos_, '\'') - pos_);
    while (true) {
      if (pos_ >= text_.size()) return fail("Unterminated string literal");
      const char ch = peek();
      if (raw && kind == TokenKind::EscapedString && ch == '\\') {
        if (pos_ + 1 >= text_.size()) return fail("Unterminated string literal");
        advance(2);
        continue;
      }
      if (ch == '\'') {
        if (peek(1) == '\'') {
          if (!raw) content.push_back('\'');
          advance(2);
          continue;
        }
        if (raw) content.assign(text_.substr(body, pos_ - body));
        advance(1);
        return emit(kind, std::move(content));
      }
      // A run without quotes (or backslashes, where they escape) at once.
      size_t run_end = find_byte(pos_, '\'');
      if (raw && kind == TokenKind::EscapedString) run_end = std::min(run_end, find_byte(pos_, '\\'));
      if (run_end == pos_) run_end = pos_ + 1;
      if (!raw) content.append(text_.substr(pos_, run_end - pos_));
      advance(run_end - pos_);
    }
  }

  void delimited_identifier(char open) {
    const char close = open == '[' ? ']' : open;
    advance(1);
    std::string value;
    while (true) {
      if (pos_ >= text_.size()) return fail(fmt::format("Expected close delimiter '{}' before EOF.", close));
      const char ch = peek();
      if (ch == close) {
        if (peek(1) == close) {
          value.push_back(close);
          advance(2);
          continue;
        }
        advance(1);
        break;
      }
      value.push_back(ch);
      advance(1);
    }
    emit(TokenKind::Word, std::move(value));
    result_.tokens.back().quote = open;
  }

  void number() {
    while (is_ascii_digit(peek())) advance(1);
    if (peek() == '.' && peek(1) != '.') {
      advance(1);
      while (is_ascii_digit(peek())) advance(1);
    }
    if (peek() == 'e' || peek() == 'E') {
      size_t ahead = 1;
      if (peek(1) == '+' || peek(1) == '-') ahead = 2;
      if (!is_ascii_digit(peek(ahead))) return fail("trailing junk after numeric literal");
      advance(ahead);
      while (is_ascii_digit(peek())) advance(1);
    }
    // 0x10, 1_000 or 10offset would otherwise read as a number and an alias.
    if (pos_ < text_.size()) {
      size_t len = 0;
      if (dialect_.is_identifier_start(code_point(len))) return fail("trailing junk after numeric literal");
    }
    emit(TokenKind::Number, std::string(text_.substr(tok_start_, pos_ - tok_start_)));
  }

  void dollar() {
    size_t tag_end = pos_ + 1;
    while (tag_end < text_.size() && is_dollar_tag_char(text_[tag_end])) ++tag_end;
    if (tag_end < text_.size() && text_[tag_end] == '$') return dollar_string(tag_end);
    // A placeholder: $ then an optional + and a run of letters, digits or _.
    advance(1);
    if (peek() == '+' && is_ascii_digit(peek(1))) advance(1);
    while (pos_ < text_.size() && is_dollar_tag_char(peek())) advance(1);
    emit(TokenKind::Placeholder, std::string(text_.substr(tok_start_, pos_ - tok_start_)));
  }

  void dollar_string(size_t tag_end) {
    const std::string_view delimiter = text_.substr(pos_, tag_end + 1 - pos_);
    const size_t body = tag_end + 1;
    const size_t close = text_.find(delimiter, body);
    if (close == std::string_view::npos) {
      advance(text_.size() - pos_);
      return fail("Unterminated dollar-quoted string");
    }
    std::string content(text_.substr(body, close - body));
    std::string tag(delimiter.substr(1, delimiter.size() - 2));
    advance(close + delimiter.size() - pos_);
    emit(TokenKind::DollarString, std::move(content));
    result_.tokens.back().tag = std::move(tag);
  }

  void word() {
    while (pos_ < text_.size()) {
      size_t len = 0;
      const char32_t cp = code_point(len);
      if (!dialect_.is_identifier_part(cp)) break;
      advance(len);
    }
    std::string value(text_.substr(tok_start_, pos_ - tok_start_));
    emit(TokenKind::Word, value);
    Token& t = result_.tokens.back();
    t.upper = std::move(value);
    for (char& c : t.upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }

  // A run of operator characters, cut before a comment start. As in
  // PostgreSQL, a run that ends in + or - loses those characters unless it
  // holds one of ~ ! @ # % ^ & | ` ?, so that a=-1 reads as a = -1; a known
  // operator followed only by signs or ? is cut back to that operator.
  //
  // A run may yield many tokens (a=??? or ?????...). Its end and the facts
  // the cuts need are found once per run and reused for every token taken
  // from it, so that a run of n characters costs O(n), not O(n^2): the cut
  // before a comment start is the first one after the run's start, which no
  // later token start inside the run can move.
  void operator_run() {
    if (pos_ >= run_end_ || pos_ < run_start_) scan_operator_run();
    size_t end = run_end_;
    const auto is_sign = [](char c) { return c == '+' || c == '-'; };
    const bool has_special = run_last_special_ != kNone && run_last_special_ >= pos_;
    if (end - pos_ > 1 && is_sign(text_[end - 1]) && !has_special) end = std::max(run_sign_tail_, pos_ + 1);
    std::string_view run = text_.substr(pos_, end - pos_);
    if (!is_known_operator(run) && end == run_end_) {
      // A known operator glued to signs or to a ? placeholder (a=?, x<>-1):
      // the longest known prefix whose rest is all signs and ?. (When the
      // signs were cut above, the run holds no ? and ends in neither.)
      const size_t lowest = std::max(run_sign_or_q_tail_, pos_ + 1);
      for (size_t cut = std::min(end - 1, pos_ + kLongestKnownOperator); cut >= lowest; --cut) {
        const std::string_view base = text_.substr(pos_, cut - pos_);
        if (is_known_operator(base)) {
          run = base;
          break;
        }
      }
    }
    advance(run.size());
    emit(TokenKind::Symbol, std::string(run));
  }

  void scan_operator_run() {
    size_t end = pos_;
    run_last_special_ = kNone;
    while (end < text_.size() && dialect_.is_custom_operator_part(static_cast<unsigned char>(text_[end]))) {
      if (end > pos_ && (text_.substr(end, 2) == "--" || text_.substr(end, 2) == "/*")) break;
      if (std::string_view("~!@#%^&|`?").find(text_[end]) != std::string_view::npos) run_last_special_ = end;
      ++end;
    }
    run_start_ = pos_;
    run_end_ = end;
    run_sign_tail_ = end;
    while (run_sign_tail_ > pos_ && (text_[run_sign_tail_ - 1] == '+' || text_[run_sign_tail_ - 1] == '-'))
      --run_sign_tail_;
    run_sign_or_q_tail_ = run_sign_tail_;
    while (run_sign_or_q_tail_ > pos_ && (text_[run_sign_or_q_tail_ - 1] == '+' ||
                                          text_[run_sign_or_q_tail_ - 1] == '-' || text_[run_sign_or_q_tail_ - 1] == '?'))
      --run_sign_or_q_tail_;
  }

  void known_operator() {
    std::string_view best = text_.substr(pos_, 1);
    for (std::string_view op : kKnownOperators)
      if (op.size() > best.size() && at(op)) best = op;
    advance(best.size());
    emit(TokenKind::Symbol, std::string(best));
  }

  std::string_view text_;  // the text up to its first invalid UTF-8 byte
  std::string_view full_;
  size_t bad_ = 0;         // offset of that byte, or the text's size
  const Dialect& dialect_;
  bool keep_trivia_;
  bool finished_ = false;
  size_t head_ = 0;        // next token of result_.tokens that next() hands out
  Token eof_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  size_t tok_start_ = 0;
  uint32_t tok_line_ = 1;
  uint32_t tok_column_ = 1;
  TokenizeResult result_;
  // The operator run being cut into tokens (see operator_run).
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t run_start_ = 0;
  size_t run_end_ = 0;
  size_t run_last_special_ = kNone;  // last of ~ ! @ # % ^ & | ` ? in the run
  size_t run_sign_tail_ = 0;         // start of the run's trailing + and -
  size_t run_sign_or_q_tail_ = 0;    // start of its trailing +, - and ?
};

TokenStream::TokenStream(std::string_view sql, const Dialect& dialect)
    : lexer_(std::make_unique<Lexer>(sql, dialect, false)) {}
TokenStream::~TokenStream() = default;
Token TokenStream::next() { return lexer_->next(); }
const std::optional<ParserError>& TokenStream::error() const noexcept { return lexer_->error(); }
void TokenStream::finish() {
  while (next().kind != TokenKind::Eof) {
  }
}

TokenizeResult tokenize(std::string_view sql, const Dialect& dialect, bool keep_trivia) {
  return Lexer(sql, dialect, keep_trivia).run();
}

std::string describe_token(const Token& token) {
  switch (token.kind) {
    case TokenKind::Eof: return "EOF";
    case TokenKind::Word:
      if (token.quote == 0) return token.text;
      if (token.quote == '[') return "[" + token.text + "]";
      return std::string(1, token.quote) + token.text + std::string(1, token.quote);
    case TokenKind::String: return "'" + token.text + "'";
    case TokenKind::DollarString: return "$" + token.tag + "$" + token.text + "$" + token.tag + "$";
    case TokenKind::EscapedString: return "E'" + token.text + "'";
    case TokenKind::UnicodeString: return "U&'" + token.text + "'";
    case TokenKind::HexString: return "X'" + token.text + "'";
    case TokenKind::BitString: return "B'" + token.text + "'";
    case TokenKind::NationalString: return "N'" + token.text + "'";
    default: return token.text;
  }
}

}  // namespace orvanta::sql::parser
