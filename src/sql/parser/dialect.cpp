/*
 * Supplies the character rules, binding powers and extra infix operators that steer the SQL
 * parser. The PostgreSQL class holds the full table of binding powers; the engine's dialect
 * forwards to it through inner, and the generic dialect through engine_ after filtering out a few
 * symbols of its own. A binding power of 0 ends the current operand, and a larger number binds
 * tighter. Through parse_infix the engine's dialect can consume an operator spread over two tokens
 * and hand back the finished expression. Nothing here changes between calls, so parses can share
 * the two instances.
 */
#include "sql/parser/dialect.h"

#include <string_view>

#include "common/never_destroyed.h"
#include "sql/parser/parser.h"
#include "sql/parser/unicode_text.h"

namespace orvanta::sql::parser {

namespace {

bool is_ascii_letter(char32_t ch) { return (ch >= U'a' && ch <= U'z') || (ch >= U'A' && ch <= U'Z'); }
bool is_ascii_digit(char32_t ch) { return ch >= U'0' && ch <= U'9'; }

// Judges by the first byte alone, so symbols without an entry of their own, such as "->" or "||",
// count as operators too. The cast to unsigned char keeps a byte of 0x80 or more from becoming a
// huge char32_t where char is signed.
bool is_operator_text(const Token& t) {
  if (t.kind != TokenKind::Symbol || t.text.empty()) return false;
  return PostgreSqlDialect().is_custom_operator_part(static_cast<unsigned char>(t.text[0]));
}

// Matches the whole symbol, so "=>" is no comparison although it starts with "=". ":=" has to be
// listed because ":" is not an operator character and the symbol would otherwise get 0.
bool is_comparison_symbol(std::string_view s) {
  static constexpr std::string_view kComparisons[] = {
      "=", "==", "<>", "!=", "<", ">", "<=", ">=", "<=>", ":=", "~", "~*", "!~", "!~*", "~~", "~~*", "!~~", "!~~*"};
  for (std::string_view c : kComparisons)
    if (c == s) return true;
  return false;
}

bool is_between_word(const Token& t) {
  return t.is_keyword("IN") || t.is_keyword("BETWEEN") || t.is_keyword("OVERLAPS") || t.is_keyword("OPERATOR") ||
         t.is_keyword("MEMBER");
}

bool is_like_word(const Token& t) {
  return t.is_keyword("LIKE") || t.is_keyword("ILIKE") || t.is_keyword("SIMILAR") || t.is_keyword("REGEXP") ||
         t.is_keyword("RLIKE") || t.is_keyword("MATCH");
}

}  // namespace

// --- PostgreSQL --------------------------------------------------------------

bool PostgreSqlDialect::is_identifier_start(char32_t ch) const {
  return is_ascii_letter(ch) || ch == U'_' || ch > 0x7F;
}

// Digits and "$" may continue a name but not start one. Above 0x7F every code point is accepted,
// letter or not.
bool PostgreSqlDialect::is_identifier_part(char32_t ch) const {
  return is_ascii_letter(ch) || is_ascii_digit(ch) || ch == U'$' || ch == U'_' || ch > 0x7F;
}

bool PostgreSqlDialect::is_custom_operator_part(char32_t ch) const {
  switch (ch) {
    case U'!': case U'#': case U'%': case U'&': case U'*': case U'+': case U'-': case U'/':
    case U'<': case U'=': case U'>': case U'?': case U'@': case U'^': case U'`': case U'|':
    case U'~':
      return true;
    default:
      return false;
  }
}

// next_precedence below repeats these levels as literals, so a changed level has to change in both
// places. COLLATE at 120 and "[" at 130 have no Precedence value and exist only there.
uint8_t PostgreSqlDialect::prec_value(Precedence p) const {
  switch (p) {
    case Precedence::Period: return 200;
    case Precedence::DoubleColon: return 140;
    case Precedence::AtTz: return 110;
    case Precedence::MulDivModOp: return 90;
    case Precedence::PlusMinus: return 80;
    case Precedence::Xor: return 75;
    case Precedence::Ampersand: return 70;
    case Precedence::Caret: return 100;
    case Precedence::Pipe: return 70;
    case Precedence::Colon: return 70;
    case Precedence::Between: return 60;
    case Precedence::Eq: return 50;
    case Precedence::Like: return 60;
    case Precedence::Is: return 40;
    case Precedence::PgOther: return 70;
    case Precedence::UnaryNot: return 30;
    case Precedence::And: return 20;
    case Precedence::Or: return 10;
  }
  return 0;
}

std::optional<uint8_t> PostgreSqlDialect::next_precedence(const Parser& parser) const {
  const Token& t = parser.peek();
  const bool column_def = parser.in_column_definition();
  if (t.kind == TokenKind::Word) {
    // A quoted word is a name even when it spells an operator, so it ends the operand.
    if (t.quote != 0) return uint8_t{0};
    // Inside a column definition COLLATE, NOT NULL, NOTNULL and ISNULL get 0, so an expression
    // there stops in front of them and leaves them to the column's options.
    if (t.is_keyword("COLLATE")) return uint8_t(column_def ? 0 : 120);
    if (t.is_keyword("AT"))
      return uint8_t(parser.peek_keyword("TIME", 1) && parser.peek_keyword("ZONE", 2) ? 110 : 0);
    // An infix NOT takes the power of the word after it: NOT IN gives 60 and NOT NULL gives 40.
    // OVERLAPS and OPERATOR bind at 60 on their own but give 0 after NOT.
    if (t.is_keyword("NOT")) {
      const Token& n = parser.peek(1);
      if (is_between_word(n) && !n.is_keyword("OVERLAPS") && !n.is_keyword("OPERATOR")) return uint8_t{60};
      if (is_like_word(n)) return uint8_t{60};
      if (n.is_keyword("NULL")) return uint8_t(column_def ? 0 : 40);
      return uint8_t{0};
    }
    if (t.is_keyword("IS")) return uint8_t{40};
    if (t.is_keyword("NOTNULL") || t.is_keyword("ISNULL")) return uint8_t(column_def ? 0 : 40);
    if (is_between_word(t) || is_like_word(t)) return uint8_t{60};
    if (t.is_keyword("XOR")) return uint8_t{75};
    if (t.is_keyword("DIV")) return uint8_t{90};
    if (t.is_keyword("AND")) return uint8_t{20};
    if (t.is_keyword("OR")) return uint8_t{10};
    return uint8_t{0};
  }
  if (t.kind != TokenKind::Symbol) return uint8_t{0};
  const std::string_view s = t.text;
  if (s == ".") return uint8_t{200};
  if (s == "::") return uint8_t{140};
  if (s == "[") return uint8_t{130};
  if (s == "^") return uint8_t{100};
  if (s == "*" || s == "/" || s == "//" || s == "%") return uint8_t{90};
  if (s == "+" || s == "-") return uint8_t{80};
  // Comparisons must be tested before the general operator rule: all but ":=" start with an
  // operator character and would get 70 instead of 50. With 50, a < b -> c groups as a < (b -> c).
  if (is_comparison_symbol(s)) return uint8_t{50};
  // Takes what is left, such as "||". At 70 it is looser than "+" at 80, so a || b + c groups as a
  // || (b + c).
  if (is_operator_text(t)) return uint8_t{70};
  return uint8_t{0};
}

// --- generic -----------------------------------------------------------------

bool GenericDialect::is_identifier_start(char32_t ch) const {
  return is_unicode_letter(ch) || ch == U'_' || ch == U'#' || ch == U'@';
}

bool GenericDialect::is_identifier_part(char32_t ch) const {
  return is_unicode_letter(ch) || is_ascii_digit(ch) || ch == U'#' || ch == U'$' || ch == U'@' || ch == U'_';
}

std::optional<uint8_t> GenericDialect::next_precedence(const Parser& parser) const {
  const Token& t = parser.peek();
  // Its own forms that begin with an operator character end the operand:
  // the |> pipe, => of named arguments, and the prefix-only operators.
  if (parser.peek_pipe()) return uint8_t{0};
  // Each of these starts with "=", "!" or "|", so the engine's table would rate it 70 and it would
  // pass for an infix operator.
  if (t.is_symbol("=>") || t.is_symbol("!") || t.is_symbol("!!") || t.is_symbol("|/") || t.is_symbol("||/"))
    return uint8_t{0};
  return engine_.next_precedence(parser);
}

// --- the engine's dialect ----------------------------------------------------

std::optional<ParseResult<Expr>> OrvantaDialect::parse_infix(Parser& parser, Expr& left, uint8_t precedence) const {
  const Token& t = parser.peek();
  // Rule 1: COLLATE, where the PostgreSQL table gives it a binding power.
  if (t.is_keyword("COLLATE")) {
    // Declining has to happen before a token is consumed and while left is intact, so that the
    // parser can go on with its own rules.
    const std::optional<uint8_t> p = inner.next_precedence(parser);
    if (!p || *p == 0) return std::nullopt;
    parser.advance();
    ParseResult<ObjectName> name = parser.parse_object_name();
    if (!name) return std::unexpected(std::move(name).error());
    return parser.make_expr(Collate{std::move(left), std::move(*name)});
  }
  // Rule 2: "<" followed by "#>" is the negative inner-product operator,
  // binding at the level of "<".
  if (t.is_symbol("<") && parser.peek_symbol("#>", 1)) {
    parser.advance();
    parser.advance();
    // The right operand is read at the power the caller passed in; the joined operator has no
    // level of its own. left is moved only once this has succeeded.
    ParseResult<Expr> right = parser.parse_subexpr(precedence);
    if (!right) return right;
    BinaryOperator op{BinOp::Custom, "<#>", {}, true};
    return parser.make_expr(BinaryExpr{std::move(left), std::move(op), std::move(*right)});
  }
  // Rule 3: "@?" or "@@" followed by the word _tz (any case, quoted or not).
  if ((t.is_symbol("@?") || t.is_symbol("@@")) && parser.peek(1).kind == TokenKind::Word &&
      parser.peek(1).text.size() == 3 && parser.peek(1).text[0] == '_' &&
      (parser.peek(1).text[1] | 0x20) == 't' && (parser.peek(1).text[2] | 0x20) == 'z') {
    // The name is built before the tokens are consumed, with a lower-case suffix whatever the
    // input: "@@ _TZ" becomes "@@_tz". The OR with 0x20 above folds case, as from T (0x54) to t
    // (0x74).
    const std::string text = t.text + "_tz";
    parser.advance();
    parser.advance();
    ParseResult<Expr> right = parser.parse_subexpr(precedence);
    if (!right) return right;
    BinaryOperator op{BinOp::Custom, text, {}, false};
    return parser.make_expr(BinaryExpr{std::move(left), std::move(op), std::move(*right)});
  }
  return std::nullopt;
}

const OrvantaDialect& orvanta_dialect() {
  // C++ guarantees that concurrent first calls build a function-local static once; later calls
  // return the same object.
  static const NeverDestroyed<OrvantaDialect> instance;
  return *instance;
}

const GenericDialect& generic_dialect() {
  static const NeverDestroyed<GenericDialect> instance;
  return *instance;
}

}  // namespace orvanta::sql::parser
