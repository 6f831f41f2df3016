/*
 * Holds the core of the SQL parser: a token cursor with lookahead, the depth limits, the fallback
 * binding powers and the dispatch from a first keyword to a statement's parse method. Tokens come
 * either as a finished vector or on demand from a TokenStream, and peek and advance hide the
 * difference. Positions are absolute counts of ordinary tokens, with base_ the position of the
 * first token still buffered and pos_ the current one. Optimizer hints are kept out of the token
 * sequence and filed under the position of the token after them. parse_statements drives it all
 * and frees consumed tokens after each statement.
 */
#include "sql/parser/parser.h"

#include <algorithm>
#include <fmt/core.h>

#include "sql/parser/ast_depth.h"
#include "sql/parser/dialect.h"
#include "sql/parser/tokenizer.h"

namespace orvanta::sql::parser {

// Takes one level of the recursion budget if one is left. At 0 nothing is taken, ok() is false,
// and the caller must return an error instead of descending.
RecursionScope::RecursionScope(Parser& parser) noexcept : parser_(parser), ok_(parser.remaining_depth_ > 0) {
  if (ok_) --parser_.remaining_depth_;
}

// Gives back only what the constructor took. If a refused scope added a level too, each refusal
// would raise the limit.
RecursionScope::~RecursionScope() {
  if (ok_) ++parser_.remaining_depth_;
}

// Opens a fresh maximum that note_depth raises while the frame lives. Frames form a stack, so they
// must end in reverse order, and max() speaks for this frame only while it is the innermost.
DepthFrame::DepthFrame(Parser& parser) : parser_(parser) { parser_.frames_.push_back(0); }
// The maximum goes with the frame and is not passed to the one outside, so max() has to be read
// before this point.
DepthFrame::~DepthFrame() { parser_.frames_.pop_back(); }
uint32_t DepthFrame::max() const noexcept { return parser_.frames_.back(); }

Parser::Parser(const Dialect& dialect, std::vector<Token> tokens, uint32_t recursion_limit)
    : dialect_(dialect), remaining_depth_(recursion_limit) {
  // peek answers with the last token when asked beyond the end, so the list must not be empty and
  // needs a terminator.
  if (tokens.empty() || tokens.back().kind != TokenKind::Eof) tokens.push_back(Token{});
  for (Token& t : tokens) {
    // tokens_.size() is at this moment the index the next ordinary token will get. In SELECT,
    // hint, a the hint is filed under 1, the index of a.
    if (t.kind == TokenKind::Hint) hints_.emplace_back(tokens_.size(), std::move(t.text));
    else tokens_.push_back(std::move(t));
  }
}

Parser::Parser(const Dialect& dialect, TokenStream& source, uint32_t recursion_limit)
    : dialect_(dialect), source_(&source), source_done_(false), remaining_depth_(recursion_limit) {
  // Loads the first token at once, which also files the hints in front of it. advance keeps this
  // up, so take_hints can rely on the current token being loaded.
  fill_to(0);
}

// Reads until the token at the absolute position index is buffered or Eof has arrived; after Eof
// the source is not asked again. With base_ 4 and two tokens buffered, positions 4 and 5 are
// present and index 6 reads one more. It is const because peek needs it, so it may change only the
// buffer and the hints, not pos_.
void Parser::fill_to(size_t index) const {
  while (!source_done_ && base_ + tokens_.size() <= index) {
    Token t = source_->next();
    if (t.kind == TokenKind::Hint) {
      hints_.emplace_back(base_ + tokens_.size(), std::move(t.text));
      continue;
    }
    source_done_ = t.kind == TokenKind::Eof;
    tokens_.push_back(std::move(t));
  }
}

// Drops the tokens before pos_ but keeps at least one, as peek falls back on tokens_.back(). With
// base_ 0 and pos_ 4, four tokens go and base_ becomes 4. Positions and token references from
// before this call must not be used afterwards.
void Parser::release_consumed() {
  while (base_ < pos_ && tokens_.size() > 1) {
    tokens_.pop_front();
    ++base_;
  }
  std::erase_if(hints_, [this](const auto& h) { return h.first < base_; });
}

// The engine's dialect reports the PostgreSQL identity, so this is false for both of those.
bool Parser::generic() const noexcept { return dialect_.identity() == DialectId::Generic; }

// Moves out the hints filed under the current token and erases them, so a second call at the same
// position returns nothing.
std::vector<std::string> Parser::take_hints() {
  std::vector<std::string> out;
  for (auto& [at, text] : hints_)
    if (at == pos_) out.push_back(std::move(text));
  std::erase_if(hints_, [this](const auto& h) { return h.first == pos_; });
  return out;
}

const Token& Parser::peek(size_t ahead) const noexcept {
  const size_t i = pos_ + ahead;
  fill_to(i);
  // Beyond the end this yields the last token, so lookahead of any length needs no check by the
  // caller.
  return i - base_ < tokens_.size() ? tokens_[i - base_] : tokens_.back();
}

const Token& Parser::advance() noexcept {
  const Token& t = peek();
  // The next token must be loaded before the test below, or a stream with only the current token
  // buffered would never move on. The reference t is held across this append, so tokens_ needs a
  // container whose push_back leaves its elements in place.
  fill_to(pos_ + 1);
  // The position stays on the last token, so further calls at the end keep returning Eof.
  if (pos_ + 1 < base_ + tokens_.size()) ++pos_;
  return t;
}

bool Parser::parse_keyword(const char* kw) noexcept {
  if (!peek().is_keyword(kw)) return false;
  advance();
  return true;
}

// All or nothing: every word is checked by lookahead before the first is consumed, so a mismatch
// leaves the position as it was.
bool Parser::parse_keywords(std::initializer_list<const char*> kws) noexcept {
  size_t i = 0;
  for (const char* kw : kws)
    if (!peek(i++).is_keyword(kw)) return false;
  for (size_t k = 0; k < kws.size(); ++k) advance();
  return true;
}

bool Parser::consume_symbol(const char* s) noexcept {
  if (!peek().is_symbol(s)) return false;
  advance();
  return true;
}

ParseResult<void> Parser::expect_keyword(const char* kw) {
  if (parse_keyword(kw)) return {};
  return std::unexpected(expected(kw));
}

ParseResult<void> Parser::expect_symbol(const char* s) {
  if (consume_symbol(s)) return {};
  return std::unexpected(expected(s));
}

// Reports the current token as the one found, so it has to be called before that token is
// consumed.
ParserError Parser::expected(std::string_view what) const {
  const Token& t = peek();
  return ParserError{ParserErrorKind::Syntax, fmt::format("Expected: {}, found: {} at Line: {}, Column: {}", what,
                                                          describe_token(t), t.line, t.column)};
}

// A depth equal to kMaxTreeDepth still passes. Without an open DepthFrame only the limit is
// checked.
ParseResult<void> Parser::note_depth(uint32_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(recursion_limit_error());
  if (!frames_.empty()) frames_.back() = std::max(frames_.back(), depth);
  return {};
}

// Stores the depth in the node, so a parent needs only its direct children's values: a deepest
// child of 5 gives 6. When the limit is exceeded, node and the operands moved into it are lost
// with the error.
ParseResult<Expr> Parser::make_expr(ExprNode node) {
  const uint32_t depth = max_child_depth(node) + 1;
  ORV_CHECK(note_depth(depth));
  return Expr{std::move(node), depth};
}

uint8_t Parser::next_precedence() const {
  // A 0 from the dialect is an answer too and does not reach the defaults; only nullopt does. The
  // dialects in dialect.cpp always answer, so their levels are changed there.
  if (const std::optional<uint8_t> p = dialect_.next_precedence(*this)) return *p;
  return default_next_precedence();
}

// Picks an operator class here and leaves its number to the dialect. The grouping differs from the
// PostgreSQL table in places: "||" is classed with "*" rather than the other operators, and "~" is
// not a comparison.
uint8_t Parser::default_next_precedence() const {
  const Dialect& d = dialect_;
  const Token& t = peek();
  if (t.kind == TokenKind::Word) {
    if (t.quote != 0) return d.prec_unknown();
    if (t.is_keyword("OR")) return d.prec_value(Precedence::Or);
    if (t.is_keyword("AND")) return d.prec_value(Precedence::And);
    if (t.is_keyword("XOR")) return d.prec_value(Precedence::Xor);
    if (t.is_keyword("AT"))
      return peek_keyword("TIME", 1) && peek_keyword("ZONE", 2) ? d.prec_value(Precedence::AtTz) : d.prec_unknown();
    if (t.is_keyword("NOT")) {
      const Token& n = peek(1);
      if (n.is_keyword("IN") || n.is_keyword("BETWEEN") || n.is_keyword("MEMBER"))
        return d.prec_value(Precedence::Between);
      if (n.is_keyword("LIKE") || n.is_keyword("ILIKE") || n.is_keyword("SIMILAR") || n.is_keyword("RLIKE") ||
          n.is_keyword("REGEXP") || n.is_keyword("MATCH"))
        return d.prec_value(Precedence::Like);
      if (n.is_keyword("NULL") && !column_definition_) return d.prec_value(Precedence::Is);
      return d.prec_unknown();
    }
    if (t.is_keyword("IS")) return d.prec_value(Precedence::Is);
    if (t.is_keyword("NOTNULL") || t.is_keyword("ISNULL")) return column_definition_ ? d.prec_unknown() : d.prec_value(Precedence::Is);
    if (t.is_keyword("IN") || t.is_keyword("BETWEEN") || t.is_keyword("OVERLAPS") || t.is_keyword("OPERATOR") ||
        t.is_keyword("MEMBER"))
      return d.prec_value(Precedence::Between);
    if (t.is_keyword("LIKE") || t.is_keyword("ILIKE") || t.is_keyword("SIMILAR") || t.is_keyword("REGEXP") ||
        t.is_keyword("RLIKE") || t.is_keyword("MATCH"))
      return d.prec_value(Precedence::Like);
    if (t.is_keyword("DIV")) return d.prec_value(Precedence::MulDivModOp);
    // x COLLATE name binds like a cast (MySQL: _utf8mb4'a' COLLATE utf8mb4_bin);
    // inside a column definition COLLATE is the column's option.
    if (t.is_keyword("COLLATE")) return column_definition_ ? d.prec_unknown() : d.prec_value(Precedence::DoubleColon);
    return d.prec_unknown();
  }
  if (t.kind != TokenKind::Symbol) return d.prec_unknown();
  const std::string& s = t.text;
  if (s == "=" || s == "==" || s == "<>" || s == "!=" || s == "<" || s == ">" || s == "<=" || s == ">=" ||
      s == "<=>")
    return d.prec_value(Precedence::Eq);
  // The "|" that opens a pipe step ends the operand instead of acting as an infix operator.
  if (s == "|") return peek_pipe() ? d.prec_unknown() : d.prec_value(Precedence::Pipe);
  if (s == "^" || s == "#" || s == "<<" || s == ">>") return d.prec_value(Precedence::Caret);
  if (s == "&") return d.prec_value(Precedence::Ampersand);
  if (s == "+" || s == "-") return d.prec_value(Precedence::PlusMinus);
  if (s == "*" || s == "/" || s == "//" || s == "%" || s == "||") return d.prec_value(Precedence::MulDivModOp);
  if (s == "::") return d.prec_value(Precedence::DoubleColon);
  if (s == ".") return d.prec_value(Precedence::Period);
  if (s == "->" || s == "->>" || s == "#>" || s == "#>>" || s == "@>" || s == "<@" || s == "#-" || s == "@?" ||
      s == "@@" || s == "?" || s == "?&" || s == "?|" || s == "~" || s == "~*" || s == "!~" || s == "!~*" ||
      s == "~~" || s == "~~*" || s == "!~~" || s == "!~~*" || s == "&&" || s == "^@" || s == "<->")
    return d.prec_value(Precedence::PgOther);
  return d.prec_unknown();
}

// --- statements ----------------------------------------------------------------

ParseResult<std::vector<Statement>> Parser::parse_statements() {
  std::vector<Statement> out;
  // Set after each statement and cleared by any semicolon. ";;COMMIT;" therefore yields one
  // statement and an empty text none, while a second statement without a separator is an error.
  bool need_separator = false;
  while (true) {
    while (consume_symbol(";")) need_separator = false;
    if (at_end()) break;
    if (need_separator) return std::unexpected(expected("end of statement"));
    out.push_back(ORV_TRY(parse_statement()));
    // Done between statements, when no parse method is still holding a token, so a long script
    // does not keep all its tokens in memory.
    release_consumed();
    need_separator = true;
  }
  return out;
}

ParseResult<Statement> Parser::parse_statement() {
  // The scope lives until the statement is parsed, so a statement nested through this method uses
  // up one more level.
  RecursionScope scope(*this);
  if (!scope.ok()) return std::unexpected(recursion_limit_error());
  return parse_statement_inner();
}

ParseResult<Statement> Parser::parse_statement_inner() {
  const Token& t = peek();
  // These words can start a query, so none of them is consumed here and parse_query sees the whole
  // text. A leading FROM counts only in the generic dialect.
  if (t.is_symbol("(") || t.is_keyword("SELECT") || t.is_keyword("WITH") || t.is_keyword("VALUES") ||
      t.is_keyword("TABLE") || (generic() && t.is_keyword("FROM")))
    return Statement{QueryStatement{ORV_TRY(parse_query())}};
  if (t.is_keyword("INSERT") || t.is_keyword("REPLACE")) return parse_insert();
  if (t.is_keyword("UPDATE")) return parse_update();
  if (t.is_keyword("DELETE")) return parse_delete();
  if (t.is_keyword("CREATE")) return parse_create();
  if (t.is_keyword("ALTER")) return parse_alter_table();
  if (t.is_keyword("DROP")) return parse_drop();
  if (t.is_keyword("TRUNCATE")) return parse_truncate();
  if (t.is_keyword("BEGIN") || t.is_keyword("START")) return parse_begin();
  if (t.is_keyword("COMMIT")) return parse_commit(false);
  if (t.is_keyword("END")) return parse_commit(true);
  if (t.is_keyword("ROLLBACK")) return parse_rollback();
  if (t.is_keyword("SAVEPOINT")) {
    advance();
    return Statement{Savepoint{ORV_TRY(parse_identifier())}};
  }
  if (t.is_keyword("RELEASE")) {
    advance();
    // The word is optional here, so the result is ignored on purpose.
    parse_keyword("SAVEPOINT");
    return Statement{ReleaseSavepoint{ORV_TRY(parse_identifier())}};
  }
  if (t.is_keyword("SET")) return parse_set();
  if (t.is_keyword("SHOW")) return parse_show();
  if (t.is_keyword("EXPLAIN")) return parse_explain(false);
  if (t.is_keyword("GRANT")) return parse_grant(false);
  if (t.is_keyword("REVOKE")) return parse_grant(true);
  if (t.is_keyword("COPY")) return parse_copy();
  if (t.is_keyword("MERGE")) return parse_merge();
  if (t.is_keyword("DESCRIBE") || t.is_keyword("DESC")) return parse_explain(true);
  return std::unexpected(expected("an SQL statement"));
}

ParseResult<Ident> Parser::parse_identifier() {
  const Token& t = peek();
  // Accepts any word, quoted or not, and does not turn away keywords; a caller that must exclude
  // some has to look first.
  if (t.kind != TokenKind::Word) return std::unexpected(expected("identifier"));
  Ident id{t.text, t.quote};
  advance();
  return id;
}

ParseResult<ObjectName> Parser::parse_object_name() {
  ObjectName name;
  name.parts.push_back(ORV_TRY(parse_identifier()));
  // The dot is consumed only when a word follows. For a.b.* the result is a.b, and ".*" is left
  // for the caller.
  while (peek_symbol(".") && peek(1).kind == TokenKind::Word) {
    advance();
    name.parts.push_back(ORV_TRY(parse_identifier()));
  }
  return name;
}

}  // namespace orvanta::sql::parser
