/*
 * Turns the text of a full-text query into a tree by recursive descent. Control runs from
 * tsquery_parse() into Parser::parse() and down the precedence levels: "|" binds loosest, then
 * "&", then "!", then the phrase operators, then a lexeme or a parenthesised query. All levels
 * share the read offset, the nesting count and the node count, and every new node passes through
 * finish(), which applies the size limits. The first error ends the parse, so no level restores
 * shared state on failure.
 */
#include "sql/fts/tsquery_parser.h"

#include <unicode/utf8.h>

#include <fmt/core.h>

#include <algorithm>
#include <string>

#include "sql/fts/word_segmenter.h"

namespace orvanta::sql::fts {
namespace {

// Operators of one chain at which a chain is refused: a longer chain could
// not stay within 64 levels.
constexpr std::size_t kMaxChainOperators = 64;

// A subtree with its height, a lexeme counting as 1. Carrying the height along lets finish() test
// the depth limit without walking the tree again.
struct Parsed {
  TsQueryPtr node;
  std::size_t height = 0;
};

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// U8_NEXT reports ill-formed UTF-8 as a negative value. The sign test comes before the cast, which
// would turn it into a huge code point, so an ill-formed byte ends a bare lexeme.
bool is_word_char(UChar32 c) { return c == '_' || (c >= 0 && is_alphanumeric(static_cast<char32_t>(c))); }

class Parser {
 public:
  Parser(std::string_view text, const CancelFlag* cancel) : in_(text), poll_(cancel) {}

  Result<TsQueryPtr, SqlError> parse() {
    // step() looks at the flag only now and then, so a short query might never see it; the
    // outright checks here and at the end close that gap.
    ORV_CHECK(poll_.check());
    Parsed root = ORV_TRY(parse_or());
    ORV_CHECK(skip_whitespace());
    // parse_or() stops at the first byte it cannot use. For "a b" it returns the lexeme a, and the
    // leftover "b" is reported here.
    if (at_ < in_.size()) {
      return std::unexpected(invalid_value("unexpected trailing input in tsquery: " + std::string(rest())));
    }
    ORV_CHECK(tsquery_check_limits(*root.node));
    ORV_CHECK(poll_.check());
    return std::move(root.node);
  }

 private:
  std::string_view rest() const { return in_.substr(at_); }
  bool peek(char c) const { return at_ < in_.size() && in_[at_] == c; }

  Result<void, SqlError> skip_whitespace() {
    while (at_ < in_.size() && is_space(in_[at_])) {
      ORV_CHECK(poll_.step());
      ++at_;
    }
    return {};
  }

  Result<Parsed, SqlError> finish(TsQueryPtr node, std::size_t height) {
    // Each node costs one step and one count. Height is tested as the tree grows, so an oversized
    // query fails at the node that crosses the limit, not after the whole text is read.
    ORV_CHECK(poll_.step());
    ++nodes_;
    if (nodes_ > kMaxQueryNodes || height > kMaxQueryDepth) return std::unexpected(query_too_complex());
    return Parsed{std::move(node), height};
  }

  // or-expression and and-expression: left-associative chains.
  Result<Parsed, SqlError> parse_chain(char op, TsQueryKind kind) {
    // An operand of "|" is a whole "&" chain and an operand of "&" is a unary, which gives the
    // precedence: "a | b & c" becomes Or(a, And(b, c)).
    Parsed left = ORV_TRY(kind == TsQueryKind::Or ? parse_chain('&', TsQueryKind::And) : parse_unary());
    std::size_t operators = 0;
    while (true) {
      ORV_CHECK(skip_whitespace());
      if (!peek(op)) return left;
      ++at_;
      Parsed right = ORV_TRY(kind == TsQueryKind::Or ? parse_chain('&', TsQueryKind::And) : parse_unary());
      if (++operators == kMaxChainOperators) return std::unexpected(query_too_complex());
      // The chain leans left, so each operator adds at least one level: "a & b & c" is And(And(a,
      // b), c) with height 3.
      const std::size_t height = std::max(left.height, right.height) + 1;
      left = ORV_TRY(finish(TsQueryNode::binary(kind, std::move(left.node), std::move(right.node)), height));
    }
  }

  Result<Parsed, SqlError> parse_or() { return parse_chain('|', TsQueryKind::Or); }

  Result<Parsed, SqlError> parse_unary() {
    ORV_CHECK(skip_whitespace());
    if (peek('!')) {
      ++at_;
      ORV_CHECK(poll_.step());
      // "!" and "(" share this counter because both recurse. It is tested before the call, which
      // bounds the call stack whatever mix of the two the text holds.
      if (nesting_ >= kMaxQueryDepth) return std::unexpected(query_too_complex());
      ++nesting_;
      Parsed child = ORV_TRY(parse_unary());
      --nesting_;
      return finish(TsQueryNode::negation(std::move(child.node)), child.height + 1);
    }
    // The operands of a phrase operator are primaries, so a "!" directly after "<->" is refused
    // unless it stands in parentheses. A leading "!" takes the whole phrase chain that follows it.
    Parsed left = ORV_TRY(parse_primary());
    std::size_t operators = 0;
    while (true) {
      ORV_CHECK(skip_whitespace());
      if (!peek('<')) return left;
      ++at_;
      const std::uint16_t distance = ORV_TRY(phrase_distance());
      Parsed right = ORV_TRY(parse_primary());
      if (++operators == kMaxChainOperators) return std::unexpected(query_too_complex());
      const std::size_t height = std::max(left.height, right.height) + 1;
      left = ORV_TRY(finish(
          TsQueryNode::binary(TsQueryKind::Phrase, std::move(left.node), std::move(right.node), distance), height));
    }
  }

  // After "<": "->" or digits and ">".
  Result<std::uint16_t, SqlError> phrase_distance() {
    if (peek('-')) {
      ++at_;
      if (!peek('>')) return std::unexpected(invalid_value("expected '<->' phrase op"));
      ++at_;
      return 1;
    }
    if (at_ >= in_.size() || in_[at_] < '0' || in_[at_] > '9') {
      return std::unexpected(invalid_value("expected distance after '<' in phrase op"));
    }
    const std::size_t start = at_;
    std::uint32_t value = 0;
    bool fits = true;
    while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9') {
      ORV_CHECK(poll_.step());
      value = value * 10 + static_cast<std::uint32_t>(in_[at_] - '0');
      // The clamp keeps the next round at 655,359 or less, well inside 32 bits. With "70000" the
      // fifth digit trips it; the rest of the run is still consumed so that the message can quote
      // the full number.
      if (value > 0xFFFF) {
        fits = false;
        value = 0xFFFF;  // keeps scanning the run without overflow
      }
      ++at_;
    }
    if (!fits) {
      return std::unexpected(
          invalid_value("invalid phrase distance: " + std::string(in_.substr(start, at_ - start))));
    }
    // Reached only by values that fit 16 bits: 0 and, say, 20000 fail here with the range message.
    // Leading zeros do no harm, "007" being 7.
    if (value == 0 || value > kMaxPosition) {
      return std::unexpected(
          invalid_value(fmt::format("phrase distance {} out of range 1..={}", value, kMaxPosition)));
    }
    if (!peek('>')) return std::unexpected(invalid_value("expected '>' after distance"));
    ++at_;
    return static_cast<std::uint16_t>(value);
  }

  // A quoted lexeme from its opening quote: inside, a doubled quote is one
  // quote and a backslash takes the next byte as it is.
  Result<std::string, SqlError> quoted_lexeme() {
    std::string text;
    // A local offset does the scanning; at_ stays on the opening quote until the closing one is
    // found, which the emptiness test below relies on.
    std::size_t at = at_ + 1;
    while (true) {
      ORV_CHECK(poll_.step());
      if (at >= in_.size()) return std::unexpected(invalid_value("unterminated quoted lexeme in tsquery"));
      const char c = in_[at];
      if (c == '\\') {
        if (at + 1 >= in_.size()) return std::unexpected(invalid_value("unterminated quoted lexeme in tsquery"));
        text += in_[at + 1];
        at += 2;
      } else if (c != '\'') {
        text += c;
        ++at;
      } else if (at + 1 < in_.size() && in_[at + 1] == '\'') {
        text += '\'';
        at += 2;
      } else {
        break;
      }
    }
    if (at == at_ + 1) return std::unexpected(invalid_value("empty lexeme in tsquery"));
    at_ = at + 1;
    return text;
  }

  Result<Parsed, SqlError> parse_primary() {
    ORV_CHECK(skip_whitespace());
    if (peek('(')) {
      ++at_;
      ORV_CHECK(poll_.step());
      if (nesting_ >= kMaxQueryDepth) return std::unexpected(query_too_complex());
      ++nesting_;
      Parsed inner = ORV_TRY(parse_or());
      --nesting_;
      ORV_CHECK(skip_whitespace());
      if (!peek(')')) return std::unexpected(invalid_value("missing closing paren"));
      ++at_;
      // Parentheses add no node and no height, only nesting: "((a))" comes back as the plain
      // lexeme with height 1.
      return inner;
    }
    std::string text;
    if (peek('\'')) {
      text = ORV_TRY(quoted_lexeme());
    } else {
      const auto* s = reinterpret_cast<const std::uint8_t*>(in_.data());
      const auto n = static_cast<std::int32_t>(in_.size());
      auto end = static_cast<std::int32_t>(at_);
      while (end < n) {
        ORV_CHECK(poll_.step());
        std::int32_t next = end;
        UChar32 c = 0;
        // Decodes one whole character, so a bare lexeme never ends inside a multi-byte sequence;
        // end moves on only once the character is accepted.
        U8_NEXT(s, next, n, c);
        if (!is_word_char(c)) break;
        end = next;
      }
      if (static_cast<std::size_t>(end) == at_) {
        return std::unexpected(invalid_value("expected lexeme at: " + std::string(rest())));
      }
      text = std::string(in_.substr(at_, static_cast<std::size_t>(end) - at_));
      at_ = static_cast<std::size_t>(end);
    }
    // One test serves both the quoted and the bare form, measuring bytes after quotes and
    // backslashes are resolved.
    if (text.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(text.size()));
    bool prefix = false;
    std::uint8_t weights = 0;
    if (peek(':')) {
      ++at_;
      while (at_ < in_.size()) {
        const char c = in_[at_];
        if (c == '*') {
          prefix = true;
        } else if ((c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd')) {
          const int letter = (c >= 'a' ? c - 'a' : c - 'A');  // A 0 .. D 3
          // One bit per weight: A is 8, B 4, C 2, D 1. Flags may come in any order and repeat, so
          // ":b*A" gives prefix with weights 12; 0 means that no weight was named.
          weights |= static_cast<std::uint8_t>(8 >> letter);
        } else {
          break;
        }
        ORV_CHECK(poll_.step());
        ++at_;
      }
    }
    return finish(TsQueryNode::lexeme(std::move(text), prefix, weights), 1);
  }

  // Borrowed from the caller and only read during the parse; lexemes are copied into strings of
  // their own before they enter the tree.
  std::string_view in_;
  std::size_t at_ = 0;
  StepPoll poll_;
  std::size_t nesting_ = 0;
  std::size_t nodes_ = 0;
};

}  // namespace

Result<TsQueryPtr, SqlError> tsquery_parse(std::string_view text, const CancelFlag* cancel) {
  return Parser(text, cancel).parse();
}

}  // namespace orvanta::sql::fts
