// Expression grammar: prefix forms, the infix loop and the operator table.
#include <fmt/core.h>

#include "sql/parser/dialect.h"
#include "sql/parser/parser.h"
#include "sql/parser/parser_keywords.h"

namespace orvanta::sql::parser {

namespace {

// Parses SQL expressions by precedence climbing: parse_subexpr reads one prefix form, then extends
// it while the next operator binds tighter than the level it was given. parse_infix builds the
// node for one operator and calls back into parse_subexpr for right operands, while runs of AND or
// OR are collected and folded separately. The methods share the token position, which speculative
// attempts save with index() and restore with reset(), and the column_definition_ flag, which
// BracketScope clears inside brackets. Failures travel up as ParseResult errors.
struct SymbolOp {
  std::string_view text;
  BinOp op;
};

// Matched on the whole token text, so `-` and `->` cannot be confused and the order of entries
// does not matter. Some spellings share a value: `=` and `==` both give Eq, `<>` and `!=` both
// give NotEq, and the spelling used is not kept. Precedence is not stored here; the loop in
// parse_subexpr gets it from next_precedence.
constexpr SymbolOp kSymbolOps[] = {
    {"+", BinOp::Plus}, {"-", BinOp::Minus}, {"*", BinOp::Multiply}, {"/", BinOp::Divide},
    {"%", BinOp::Modulo}, {"||", BinOp::StringConcat}, {">", BinOp::Gt}, {"<", BinOp::Lt},
    {">=", BinOp::GtEq}, {"<=", BinOp::LtEq}, {"<=>", BinOp::Spaceship}, {"=", BinOp::Eq},
    {"==", BinOp::Eq}, {"<>", BinOp::NotEq}, {"!=", BinOp::NotEq}, {"|", BinOp::BitwiseOr},
    {"&", BinOp::BitwiseAnd}, {"^", BinOp::Caret}, {"//", BinOp::IntegerDivide}, {"#", BinOp::Hash},
    {"<<", BinOp::ShiftLeft}, {">>", BinOp::ShiftRight}, {"&&", BinOp::Overlap}, {"^@", BinOp::StartsWith},
    {"~", BinOp::RegexMatch}, {"~*", BinOp::RegexIMatch}, {"!~", BinOp::RegexNotMatch},
    {"!~*", BinOp::RegexNotIMatch}, {"~~", BinOp::LikeMatch}, {"~~*", BinOp::ILikeMatch},
    {"!~~", BinOp::NotLikeMatch}, {"!~~*", BinOp::NotILikeMatch}, {"->", BinOp::Arrow},
    {"->>", BinOp::LongArrow}, {"#>", BinOp::HashArrow}, {"#>>", BinOp::HashLongArrow},
    {"@>", BinOp::AtArrow}, {"<@", BinOp::ArrowAt}, {"#-", BinOp::HashMinus}, {"@?", BinOp::AtQuestion},
    {"@@", BinOp::AtAt}, {"?", BinOp::Question}, {"?&", BinOp::QuestionAnd}, {"?|", BinOp::QuestionPipe},
    {":=", BinOp::Assignment},
};

// These all map to BinOp::Geometric, so the operator's own text has to travel in the
// BinaryOperator to tell them apart.
constexpr std::string_view kGeometricOps[] = {"##", "&<", "&>", "&<|", "|&>", "<->", "<^", ">^", "?#",
                                              "?-", "?-|", "?||", "~=", "<<|", "|>>", "@"};

// Looks in the fixed table first, then among the geometric operators, and only then asks the
// dialect about a custom operator. A new fixed spelling therefore wins over a custom one with the
// same text.
std::optional<BinaryOperator> symbol_operator(const Token& t, const Dialect& dialect) {
  if (t.kind != TokenKind::Symbol) return std::nullopt;
  for (const SymbolOp& s : kSymbolOps)
    if (s.text == t.text) return BinaryOperator{s.op, {}, {}, false};
  for (std::string_view g : kGeometricOps)
    if (g == t.text) return BinaryOperator{BinOp::Geometric, t.text, {}, false};
  // Only the first character is tested, and a custom operator needs at least two. A single
  // unlisted character such as `!` gives nullopt, which parse_infix reports as a missing operator.
  if (t.text.size() > 1 && dialect.is_custom_operator_part(static_cast<unsigned char>(t.text[0])))
    return BinaryOperator{BinOp::Custom, t.text, {}, false};
  return std::nullopt;
}

// Maps a symbol in prefix position to its unary operator. The same text can be binary after an
// operand: `#` gives UnaryOp::Hash here and BinOp::Hash in symbol_operator. Only `-`, `+` and `~`
// are accepted outside PostgreSQL.
std::optional<UnaryOp> prefix_operator(const Token& t, bool postgres) {
  if (t.kind != TokenKind::Symbol) return std::nullopt;
  const std::string_view s = t.text;
  if (s == "-") return UnaryOp::Minus;
  if (s == "+") return UnaryOp::Plus;
  if (s == "~") return UnaryOp::BitwiseNot;
  if (!postgres) return std::nullopt;
  if (s == "|/") return UnaryOp::SquareRoot;
  if (s == "||/") return UnaryOp::CubeRoot;
  if (s == "!!") return UnaryOp::PrefixFactorial;
  if (s == "!") return UnaryOp::Bang;
  if (s == "@") return UnaryOp::Abs;
  if (s == "#") return UnaryOp::Hash;
  if (s == "@-@") return UnaryOp::AtDashAt;
  if (s == "@@") return UnaryOp::AtAt;
  if (s == "?-") return UnaryOp::QuestionDash;
  if (s == "?|") return UnaryOp::QuestionPipe;
  return std::nullopt;
}

// Functions that may be written without parentheses. parse_word_prefix uses this only when no `(`
// follows the word.
bool is_no_paren_function(const Token& t) {
  return t.is_keyword("CURRENT_DATE") || t.is_keyword("CURRENT_TIME") || t.is_keyword("CURRENT_TIMESTAMP") ||
         t.is_keyword("LOCALTIME") || t.is_keyword("LOCALTIMESTAMP") || t.is_keyword("CURRENT_USER") ||
         t.is_keyword("SESSION_USER") || t.is_keyword("CURRENT_ROLE") || t.is_keyword("CURRENT_CATALOG") ||
         t.is_keyword("CURRENT_SCHEMA");
}

// Clears the column-definition state inside brackets: COLLATE and NOT NULL
// there belong to the expression, not to the column.
class BracketScope {
 public:
  // The old value is saved before the flag is cleared. Nested scopes therefore unwind correctly:
  // an inner one saves and restores false, and only the outermost brings back true.
  explicit BracketScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = false; }
  // Restoring in the destructor covers early error returns too, so callers that rewind and try
  // another form find the flag as it was.
  ~BracketScope() { flag_ = saved_; }
  BracketScope(const BracketScope&) = delete;
  BracketScope& operator=(const BracketScope&) = delete;

 private:
  // A reference to the parser's own flag, so the scope must not outlive the parser. Copying is
  // deleted because a second object would restore the flag again at a later time.
  bool& flag_;
  bool saved_;
};

}  // namespace

// Starts at the dialect's prec_unknown level, the starting point for an expression that is not the
// operand of an operator.
ParseResult<Expr> Parser::parse_expr() { return parse_subexpr(dialect_.prec_unknown()); }

// Consumes operators only while they bind tighter than `precedence`; an equal level stops the
// loop, which makes binary operators left-associative. For `a - b - c` the right side of the first
// `-` is parsed at the level of `-`, stops at the second one, and the result is `(a - b) - c`.
ParseResult<Expr> Parser::parse_subexpr(uint8_t precedence) {
  // Nested expressions come back through this method, so the depth is checked here, before any
  // token is read. The error has its own kind so that callers can tell it from a syntax error.
  RecursionScope scope(*this);
  if (!scope.ok()) return std::unexpected(recursion_limit_error());
  Expr expr = ORV_TRY(parse_prefix());
  // The terms of the current run of one AND / OR operator, the first being
  // `expr`'s; folded into `expr` when the run ends.
  std::vector<Expr> run;
  BinOp run_op = BinOp::And;
  while (true) {
    const uint8_t next = next_precedence();
    if (precedence >= next) break;
    const std::optional<BinOp> op = logical_chain_operator();
    // An empty op also differs from run_op, so a run ends at a change between AND and OR as well
    // as at any other operator. In `a AND b OR c` the run [a, b] is folded into expr first, which
    // then becomes the first term of the OR run.
    if (!run.empty() && op != run_op) {
      expr = ORV_TRY(fold_logical_run(std::move(run), run_op));
      run.clear();
    }
    if (op) {
      if (run.empty()) {
        run.push_back(std::move(expr));
        run_op = *op;
      }
      advance();
      // Each term is parsed at the operator's own level, so the same operator returns control to
      // this loop instead of nesting. A chain of a thousand ANDs thus adds terms to the vector and
      // not levels to the call stack.
      run.push_back(ORV_TRY(parse_subexpr(next)));
      continue;
    }
    run.clear();
    // parse_infix takes over the finished left side and returns the larger expression, which is
    // the left side for the next round.
    expr = ORV_TRY(parse_infix(std::move(expr), next));
  }
  // The input can end, or a weaker operator can follow, while a run is still open. Its terms are
  // then still in the vector and expr has been moved from, so the run has to be folded here.
  if (!run.empty()) return fold_logical_run(std::move(run), run_op);
  return expr;
}

// Returns the AND or OR that can join a run, without consuming it. A quoted word is a name and
// never counts.
std::optional<BinOp> Parser::logical_chain_operator() const {
  const Token& t = peek();
  if (t.kind != TokenKind::Word || t.quote != 0) return std::nullopt;
  const bool is_and = t.is_keyword("AND");
  if (!is_and && !t.is_keyword("OR")) return std::nullopt;
  // `AND ANY (...)` and its SOME and ALL forms need a Quantified node, which the run cannot hold.
  // Returning nullopt sends them through parse_infix to parse_binary.
  if ((peek_keyword("ANY", 1) || peek_keyword("SOME", 1) || peek_keyword("ALL", 1)) && peek_symbol("(", 2)) {
    return std::nullopt;
  }
  return is_and ? BinOp::And : BinOp::Or;
}

// Joins the terms of one run in their written order. Up to 32 terms become a left-deep tree, `((a
// AND b) AND c)`; longer runs become a balanced one, so that depth grows with the logarithm of the
// length. The run must not be empty, since terms[0] is read without a check.
ParseResult<Expr> Parser::fold_logical_run(std::vector<Expr> terms, BinOp op) {
  // Short runs keep the left-deep tree a loop of binary operators builds.
  constexpr std::size_t kLeftDeepRun = 32;
  const auto join = [&](Expr left, Expr right) {
    return make_expr(BinaryExpr{std::move(left), BinaryOperator{op, {}, {}, false}, std::move(right)});
  };
  if (terms.size() <= kLeftDeepRun) {
    Expr out = std::move(terms[0]);
    for (std::size_t i = 1; i < terms.size(); ++i) out = ORV_TRY(join(std::move(out), std::move(terms[i])));
    return out;
  }
  // Pairs of neighbours, round by round: the order of the terms is kept.
  while (terms.size() > 1) {
    std::vector<Expr> joined;
    joined.reserve((terms.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < terms.size(); i += 2) {
      joined.push_back(ORV_TRY(join(std::move(terms[i]), std::move(terms[i + 1]))));
    }
    // An odd last term has no partner and moves to the next round unchanged, still in last
    // position.
    if (terms.size() % 2 == 1) joined.push_back(std::move(terms.back()));
    terms = std::move(joined);
  }
  return std::move(terms[0]);
}

// Needs at least one expression. Callers that allow an empty list, such as ARRAY[], check for the
// closing bracket first.
ParseResult<std::vector<Expr>> Parser::parse_expr_list() {
  std::vector<Expr> out;
  do {
    out.push_back(ORV_TRY(parse_expr()));
  } while (consume_symbol(","));
  return out;
}

// Turns one token into a Literal. Kinds that only set lit.kind leave the switch and share the copy
// of the text at the end; words return early and leave the text unset. On failure nothing is
// consumed.
ParseResult<Literal> Parser::parse_literal() {
  const Token& t = peek();
  Literal lit;
  switch (t.kind) {
    case TokenKind::Number: lit.kind = LiteralKind::Number; break;
    case TokenKind::String: lit.kind = LiteralKind::SingleQuoted; break;
    case TokenKind::DollarString: lit.kind = LiteralKind::DollarQuoted, lit.tag = t.tag; break;
    case TokenKind::EscapedString: lit.kind = LiteralKind::Escaped; break;
    case TokenKind::UnicodeString: lit.kind = LiteralKind::Unicode; break;
    case TokenKind::HexString: lit.kind = LiteralKind::Hex; break;
    case TokenKind::BitString: lit.kind = LiteralKind::Bit; break;
    case TokenKind::NationalString: lit.kind = LiteralKind::National; break;
    case TokenKind::Placeholder: lit.kind = LiteralKind::Placeholder; break;
    case TokenKind::Word:
      if (t.is_keyword("TRUE") || t.is_keyword("FALSE")) {
        lit.kind = LiteralKind::Boolean;
        lit.boolean = t.is_keyword("TRUE");
        advance();
        return lit;
      }
      // NULL sets no kind, so this depends on a default-constructed Literal standing for NULL.
      if (t.is_keyword("NULL")) {
        advance();
        return lit;
      }
      return std::unexpected(expected("a literal value"));
    case TokenKind::Symbol:
      // A `?` that arrives as a symbol is a placeholder where a value is expected. After an
      // operand the same symbol is the binary operator BinOp::Question.
      if (t.text == "?") {
        lit.kind = LiteralKind::Placeholder;
        break;
      }
      return std::unexpected(expected("a literal value"));
    default:
      return std::unexpected(expected("a literal value"));
  }
  lit.text = t.text;
  advance();
  return lit;
}

// Whether the keyword occurs at the top level of the parenthesised list that
// the token after the next one opens (as in POSITION(a IN b)).
bool Parser::peek_top_level_keyword(const char* keyword) const noexcept {
  int depth = 0;
  for (size_t i = 2;; ++i) {
    const Token& t = peek(i);
    if (t.kind == TokenKind::Eof) return false;
    if (t.is_symbol("(") || t.is_symbol("[")) {
      ++depth;
    } else if (t.is_symbol(")") || t.is_symbol("]")) {
      // A closing bracket at depth 0 ends the list itself; otherwise the same expression lowers
      // the depth by one.
      if (depth-- == 0) return false;
    } else if (depth == 0 && t.is_keyword(keyword)) {
      return true;
    }
  }
}

// Tells a subquery from an expression by its first word. A query that starts with a further
// parenthesis is not recognised, and callers treat it as an expression or test for `(` themselves.
bool Parser::peek_query_start(size_t ahead) const noexcept {
  return peek_keyword("SELECT", ahead) || peek_keyword("WITH", ahead);
}

// --- prefix --------------------------------------------------------------------

ParseResult<Expr> Parser::parse_prefix() {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Eof:
      return std::unexpected(expected("an expression"));
    case TokenKind::Word:
      // A quoted word is a name even when it spells a keyword, so it skips the keyword forms of
      // parse_word_prefix.
      if (t.quote != 0) return parse_identifier_chain();
      return parse_word_prefix();
    case TokenKind::Symbol: {
      if (t.text == "(") return parse_parenthesized_prefix();
      if (t.text == "{" && generic()) return parse_dictionary();
      // A `*` in operand position is a wildcard, not multiplication. parse_function_arg later
      // turns it into a WildcardArg, as for `count(*)`.
      if (t.text == "*") {
        advance();
        return make_expr(WildcardExpr{});
      }
      if (t.text == "?") return make_expr(LiteralExpr{ORV_TRY(parse_literal())});
      if (const std::optional<UnaryOp> op = prefix_operator(t, dialect_.identity() == DialectId::PostgreSql)) {
        advance();
        // The level decides how much the operand takes in. A sign stops at operators of the
        // MulDivModOp level, so `-a * b` is `(-a) * b` when `*` has that level; the other prefix
        // operators stop only at the PlusMinus level.
        const Precedence level =
            (*op == UnaryOp::Minus || *op == UnaryOp::Plus) ? Precedence::MulDivModOp : Precedence::PlusMinus;
        Expr operand = ORV_TRY(parse_subexpr(dialect_.prec_value(level)));
        return make_expr(UnaryExpr{*op, std::move(operand)});
      }
      return std::unexpected(expected("an expression"));
    }
    default:
      return make_expr(LiteralExpr{ORV_TRY(parse_literal())});
  }
}

// Tries the keyword forms one after another and ends with a plain name. The order matters: forms
// that need a `(` test `call`, so the same word without one can still be a column, and the
// reserved-word check comes after the forms that start with such words.
ParseResult<Expr> Parser::parse_word_prefix() {
  const Token& t = peek();
  const bool call = peek_symbol("(", 1);
  if (t.is_keyword("TRUE") || t.is_keyword("FALSE") || t.is_keyword("NULL"))
    return make_expr(LiteralExpr{ORV_TRY(parse_literal())});
  // Stored as a call with arguments of kind None, which keeps `CURRENT_DATE` distinct from
  // `CURRENT_DATE()`.
  if (is_no_paren_function(t) && !call) {
    Function f;
    f.name.parts.push_back(Ident{t.text, 0});
    f.args.kind = FunctionArguments::Kind::None;
    advance();
    return make_expr(FunctionCall{std::move(f)});
  }
  if (t.is_keyword("CASE")) return parse_case();
  // The generic dialect's own forms come before the ones below and can replace them. An empty
  // result means that none applied and parsing goes on.
  if (generic()) {
    if (std::optional<Expr> foreign = ORV_TRY(parse_foreign_word_prefix())) return std::move(*foreign);
  }
  // PRIOR is an operator only while connect_by_ is set; elsewhere the word goes on to the tests
  // below.
  if (connect_by_ && t.is_keyword("PRIOR")) {
    advance();
    Expr operand = ORV_TRY(parse_subexpr(dialect_.prec_value(Precedence::MulDivModOp)));
    return make_expr(UnaryExpr{UnaryOp::Prior, std::move(operand)});
  }
  if (t.is_keyword("CAST") && call) return parse_cast(CastKind::Cast);
  if (t.is_keyword("TRY_CAST") && call) return parse_cast(CastKind::TryCast);
  if (t.is_keyword("EXISTS") && call) {
    advance();
    advance();
    BracketScope bracket(column_definition_);
    Query q = ORV_TRY(parse_query());
    ORV_CHECK(expect_symbol(")"));
    return make_expr(Exists{std::move(q), false});
  }
  if (t.is_keyword("NOT")) {
    advance();
    // NOT EXISTS is stored as a negated Exists node and not as a UnaryExpr around one. `NOT
    // (EXISTS (...))` does get the UnaryExpr, because a parenthesis follows NOT.
    if (peek_keyword("EXISTS") && peek_symbol("(", 1)) {
      Expr e = ORV_TRY(parse_word_prefix());
      e.as<Exists>()->negated = true;
      return e;
    }
    Expr operand = ORV_TRY(parse_subexpr(dialect_.prec_value(Precedence::UnaryNot)));
    return make_expr(UnaryExpr{UnaryOp::Not, std::move(operand)});
  }
  if (t.is_keyword("EXTRACT") && call) return parse_extract();
  if ((t.is_keyword("CEIL") || t.is_keyword("CEILING") || t.is_keyword("FLOOR")) && call)
    return parse_ceil_floor(t.is_keyword("FLOOR"));
  // POSITION(a IN b), told from an ordinary call named position by an IN
  // between the parentheses, so that nested calls are parsed only once.
  if (t.is_keyword("POSITION") && call && peek_top_level_keyword("IN")) {
    advance();
    advance();
    BracketScope bracket(column_definition_);
    // The Between level keeps the loop from taking IN as an infix operator, which would swallow
    // the separator. It depends on IN binding no tighter than that level.
    Expr needle = ORV_TRY(parse_subexpr(dialect_.prec_value(Precedence::Between)));
    ORV_CHECK(expect_keyword("IN"));
    Expr haystack = ORV_TRY(parse_expr());
    ORV_CHECK(expect_symbol(")"));
    return make_expr(Position{std::move(needle), std::move(haystack)});
  }
  if (t.is_keyword("SUBSTRING") && call) return parse_substring();
  if (t.is_keyword("TRIM") && call) return parse_trim();
  if (t.is_keyword("OVERLAY") && call) return parse_overlay();
  if (t.is_keyword("INTERVAL")) {
    const size_t start = index();
    ParseResult<Expr> interval = parse_interval();
    // A recursion-limit error is returned at once: rereading the word as a column would hide the
    // real cause.
    if (interval || interval.error().kind == ParserErrorKind::RecursionLimit) return interval;
    // A column named interval: the next token cannot start an interval value.
    reset(start);
    // In `interval > 5` no value can start at `>`, so the word falls through and becomes a column.
    // With a number or string next, an interval was clearly meant, and the interval's own error is
    // the more useful one.
    const Token& n = peek(1);
    const bool value_start = n.kind == TokenKind::Number || n.kind == TokenKind::String ||
                             n.kind == TokenKind::DollarString || n.kind == TokenKind::Placeholder ||
                             n.is_symbol("(") || n.is_symbol("-") || n.is_symbol("+");
    if (value_start) return interval;
  }
  if (t.is_keyword("ARRAY") && peek_symbol("[", 1)) {
    advance();
    advance();
    BracketScope bracket(column_definition_);
    std::vector<Expr> elements;
    if (!peek_symbol("]")) elements = ORV_TRY(parse_expr_list());
    ORV_CHECK(expect_symbol("]"));
    return make_expr(ArrayExpr{std::move(elements)});
  }
  // Tries a type name followed by a string, as in `DATE '...'`. The attempt may read several
  // tokens before it fails, so the position is restored and a column named like a type is still
  // accepted.
  if (is_type_keyword(t) && !call) {
    const size_t start = index();
    ParseResult<Expr> typed = parse_typed_string();
    if (typed) return typed;
    reset(start);
  }
  // Comes before the reserved-word check so that `LEFT(s, 2)` is read as a call whether or not
  // that check refuses the word.
  if ((t.is_keyword("LEFT") || t.is_keyword("RIGHT")) && call) return parse_identifier_chain();
  if (is_reserved_for_identifier(t)) return std::unexpected(expected("an expression"));
  return parse_identifier_chain();
}

// Reads a dotted name and picks the node from what follows: `a` gives Identifier, `a.b`
// CompoundIdentifier, `a.*` QualifiedWildcardExpr, and a `(` hands the name to
// parse_function_call.
ParseResult<Expr> Parser::parse_identifier_chain() {
  ObjectName name;
  name.parts.push_back(ORV_TRY(parse_identifier()));
  while (peek_symbol(".")) {
    if (peek(1).kind == TokenKind::Word) {
      advance();
      name.parts.push_back(ORV_TRY(parse_identifier()));
    } else if (peek_symbol("*", 1)) {
      advance();
      advance();
      return make_expr(QualifiedWildcardExpr{std::move(name)});
    } else {
      // The dot is not consumed when neither a word nor `*` follows it; it stays for the infix
      // loop to handle.
      break;
    }
  }
  // `a.id(+)` looks like the start of a call, so all three tokens are checked before the call
  // test. Only the generic dialect knows the marker.
  const bool outer_join = generic() && peek_symbol("(") && peek_symbol("+", 1) && peek_symbol(")", 2);
  if (peek_symbol("(") && !outer_join) return parse_function_call(std::move(name));
  Expr column = name.parts.size() == 1 ? ORV_TRY(make_expr(Identifier{std::move(name.parts[0])}))
                                       : ORV_TRY(make_expr(CompoundIdentifier{std::move(name.parts)}));
  if (!outer_join) return column;
  advance(), advance(), advance();  // ( + )
  return make_expr(OuterJoinMarker{std::move(column)});
}

// Distinguishes three forms: `(SELECT ...)` is a Subquery, `(a, b)` a Tuple and `(a)` a Nested
// node, which keeps the parentheses in the tree. `((SELECT 1))` becomes Nested around Subquery,
// and `()` fails because an expression is required.
ParseResult<Expr> Parser::parse_parenthesized_prefix() {
  advance();  // (
  BracketScope bracket(column_definition_);
  if (peek_query_start()) {
    Query q = ORV_TRY(parse_query());
    ORV_CHECK(expect_symbol(")"));
    return make_expr(Subquery{std::move(q)});
  }
  Expr first = ORV_TRY(parse_expr());
  if (consume_symbol(",")) {
    std::vector<Expr> elements;
    elements.push_back(std::move(first));
    std::vector<Expr> rest = ORV_TRY(parse_expr_list());
    for (Expr& e : rest) elements.push_back(std::move(e));
    ORV_CHECK(expect_symbol(")"));
    return make_expr(Tuple{std::move(elements)});
  }
  ORV_CHECK(expect_symbol(")"));
  return make_expr(Nested{std::move(first)});
}

// --- function calls ------------------------------------------------------------

ParseResult<Expr> Parser::parse_function_call(ObjectName name) {
  Function f;
  f.name = std::move(name);
  f.args = ORV_TRY(parse_function_arguments());
  // In a call such as `quantile(0.5)(x)` the first list turns out to be the parameters, so it is
  // moved aside and the second list becomes the arguments.
  if (generic() && peek_symbol("(")) {
    f.parameters = std::move(f.args);
    f.args = ORV_TRY(parse_function_arguments());
  }
  // Two tokens are checked before either is consumed, so a lone `within` after a call is left for
  // whoever reads next, for example as an alias.
  if (peek_keyword("WITHIN") && peek_keyword("GROUP", 1)) {
    advance();
    advance();
    ORV_CHECK(expect_symbol("("));
    ORV_CHECK(expect_keyword("ORDER"));
    ORV_CHECK(expect_keyword("BY"));
    BracketScope bracket(column_definition_);
    f.within_group = ORV_TRY(parse_order_by_list());
    ORV_CHECK(expect_symbol(")"));
  }
  if (peek_keyword("FILTER") && peek_symbol("(", 1)) {
    advance();
    advance();
    ORV_CHECK(expect_keyword("WHERE"));
    BracketScope bracket(column_definition_);
    f.filter = ORV_TRY(parse_expr());
    ORV_CHECK(expect_symbol(")"));
  }
  if (parse_keywords({"IGNORE", "NULLS"})) f.null_treatment = NullTreatment::IgnoreNulls;
  else if (parse_keywords({"RESPECT", "NULLS"})) f.null_treatment = NullTreatment::RespectNulls;
  if (parse_keyword("OVER")) {
    if (peek_symbol("(")) {
      f.over = ORV_TRY(parse_window_spec());
    } else {
      f.over_name = ORV_TRY(parse_identifier());
    }
  }
  return make_expr(FunctionCall{std::move(f)});
}

// Reads the parenthesised part of a call, brackets included: nothing, a bare subquery, or
// arguments followed by clauses. `f((SELECT 1))` is not the subquery kind, since the inner
// parenthesis makes it an ordinary argument.
ParseResult<FunctionArguments> Parser::parse_function_arguments() {
  ORV_CHECK(expect_symbol("("));
  BracketScope bracket(column_definition_);
  FunctionArguments args;
  if (consume_symbol(")")) return args;
  if (peek_query_start()) {
    args.kind = FunctionArguments::Kind::Subquery;
    args.subquery = ORV_TRY(parse_query());
    ORV_CHECK(expect_symbol(")"));
    return args;
  }
  if (parse_keyword("DISTINCT")) args.duplicates = FunctionArguments::Duplicates::Distinct;
  else if (parse_keyword("ALL")) args.duplicates = FunctionArguments::Duplicates::All;
  do {
    args.args.push_back(ORV_TRY(parse_function_arg()));
  } while (consume_symbol(","));
  // Clauses may come in any order and may repeat; the vector keeps them as written. IGNORE NULLS
  // inside the parentheses lands here, while after them it sets Function::null_treatment.
  while (true) {
    FunctionArgClause clause;
    if (parse_keywords({"ORDER", "BY"})) {
      clause.kind = FunctionArgClause::Kind::OrderBy;
      clause.order_by = ORV_TRY(parse_order_by_list());
    } else if (parse_keyword("LIMIT")) {
      clause.kind = FunctionArgClause::Kind::Limit;
      clause.limit = ORV_TRY(parse_expr());
    } else if (parse_keywords({"IGNORE", "NULLS"})) {
      clause.kind = FunctionArgClause::Kind::NullTreatment;
      clause.null_treatment = NullTreatment::IgnoreNulls;
    } else if (parse_keywords({"RESPECT", "NULLS"})) {
      clause.kind = FunctionArgClause::Kind::NullTreatment;
      clause.null_treatment = NullTreatment::RespectNulls;
    } else if (parse_keyword("SEPARATOR")) {
      clause.kind = FunctionArgClause::Kind::Separator;
      clause.separator = ORV_TRY(parse_literal());
    } else if (parse_keywords({"NULL", "ON", "NULL"})) {
      clause.kind = FunctionArgClause::Kind::JsonNullOnNull;
    } else if (parse_keywords({"ABSENT", "ON", "NULL"})) {
      clause.kind = FunctionArgClause::Kind::JsonAbsentOnNull;
    } else if (parse_keyword("RETURNING")) {
      clause.kind = FunctionArgClause::Kind::JsonReturning;
      clause.returning = ORV_TRY(parse_data_type());
    } else if (!generic() || !ORV_TRY(parse_foreign_arg_clause(clause))) {
      break;
    }
    args.clauses.push_back(std::move(clause));
  }
  ORV_CHECK(expect_symbol(")"));
  return args;
}

ParseResult<FunctionArg> Parser::parse_function_arg() {
  FunctionArg arg;
  if (generic()) {
    if (std::optional<Expr> lambda = ORV_TRY(parse_lambda())) {
      arg.value = Box<Expr>(std::move(*lambda));
      return arg;
    }
  }
  // The name has to be recognised before parse_expr runs, because `:=` is also in the operator
  // table and `f(a := 1)` would otherwise become an Assignment expression.
  if (peek().kind == TokenKind::Word && (peek_symbol("=>", 1) || peek_symbol(":=", 1))) {
    arg.name = ORV_TRY(parse_identifier());
    arg.assign_operator = advance().text == ":=";
  }
  Expr value = ORV_TRY(parse_expr());
  // parse_expr returns wildcards as expressions; here they are converted to their own argument
  // types, so an argument that is just `*` is never stored as a boxed expression.
  if (value.as<WildcardExpr>()) {
    arg.value = WildcardArg{};
  } else if (QualifiedWildcardExpr* q = value.as<QualifiedWildcardExpr>()) {
    arg.value = QualifiedWildcardArg{std::move(q->qualifier)};
  } else {
    arg.value = Box<Expr>(std::move(value));
  }
  return arg;
}

// All parts are optional, so `OVER ()` gives an empty spec. A leading word that does not start one
// of the clauses is taken as the name of the window this one builds on.
ParseResult<WindowSpec> Parser::parse_window_spec() {
  ORV_CHECK(expect_symbol("("));
  BracketScope bracket(column_definition_);
  WindowSpec spec;
  const Token& t = peek();
  if (t.kind == TokenKind::Word && !t.is_keyword("PARTITION") && !t.is_keyword("ORDER") && !t.is_keyword("ROWS") &&
      !t.is_keyword("RANGE") && !t.is_keyword("GROUPS"))
    spec.window_name = ORV_TRY(parse_identifier());
  if (parse_keywords({"PARTITION", "BY"})) spec.partition_by = ORV_TRY(parse_expr_list());
  if (parse_keywords({"ORDER", "BY"})) spec.order_by = ORV_TRY(parse_order_by_list());
  std::optional<WindowFrame::Units> units;
  if (parse_keyword("ROWS")) units = WindowFrame::Units::Rows;
  else if (parse_keyword("RANGE")) units = WindowFrame::Units::Range;
  else if (parse_keyword("GROUPS")) units = WindowFrame::Units::Groups;
  if (units) {
    WindowFrame frame;
    frame.units = *units;
    if (parse_keyword("BETWEEN")) {
      frame.start = ORV_TRY(parse_frame_bound());
      ORV_CHECK(expect_keyword("AND"));
      frame.end = ORV_TRY(parse_frame_bound());
    } else {
      // A frame without BETWEEN has only a start. The end is left unset and no default is filled
      // in.
      frame.start = ORV_TRY(parse_frame_bound());
    }
    if (parse_keyword("EXCLUDE")) {
      if (parse_keywords({"CURRENT", "ROW"})) frame.exclude = WindowFrame::Exclude::CurrentRow;
      else if (parse_keyword("GROUP")) frame.exclude = WindowFrame::Exclude::Group;
      else if (parse_keyword("TIES")) frame.exclude = WindowFrame::Exclude::Ties;
      else if (parse_keywords({"NO", "OTHERS"})) frame.exclude = WindowFrame::Exclude::NoOthers;
      else return std::unexpected(expected("CURRENT ROW, GROUP, TIES or NO OTHERS after EXCLUDE"));
    }
    spec.frame = std::move(frame);
  }
  ORV_CHECK(expect_symbol(")"));
  return spec;
}

ParseResult<WindowFrameBound> Parser::parse_frame_bound() {
  WindowFrameBound bound;
  // Returns the default-constructed bound, so this depends on that default meaning the current
  // row.
  if (parse_keywords({"CURRENT", "ROW"})) return bound;
  // An empty offset stands for UNBOUNDED: `UNBOUNDED PRECEDING` sets only the kind, `2 PRECEDING`
  // sets the offset as well.
  if (!parse_keyword("UNBOUNDED")) bound.offset = ORV_TRY(parse_expr());
  if (parse_keyword("PRECEDING")) bound.kind = WindowFrameBound::Kind::Preceding;
  else if (parse_keyword("FOLLOWING")) bound.kind = WindowFrameBound::Kind::Following;
  else return std::unexpected(expected("PRECEDING or FOLLOWING"));
  return bound;
}

// --- special forms -------------------------------------------------------------

ParseResult<Expr> Parser::parse_case() {
  advance();  // CASE
  BracketScope bracket(column_definition_);
  Case c;
  // Anything but WHEN directly after CASE is the operand of the `CASE x WHEN 1` form. At least one
  // WHEN is required in both forms.
  if (!peek_keyword("WHEN")) c.operand = ORV_TRY(parse_expr());
  ORV_CHECK(expect_keyword("WHEN"));
  do {
    Expr condition = ORV_TRY(parse_expr());
    ORV_CHECK(expect_keyword("THEN"));
    Expr result = ORV_TRY(parse_expr());
    c.whens.push_back(WhenClause{std::move(condition), std::move(result)});
  } while (parse_keyword("WHEN"));
  if (parse_keyword("ELSE")) c.else_result = ORV_TRY(parse_expr());
  ORV_CHECK(expect_keyword("END"));
  return make_expr(std::move(c));
}

ParseResult<Expr> Parser::parse_cast(CastKind kind) {
  // Drops the keyword and its `(`, which the caller has already checked. The other special forms
  // that begin with two advance calls have the same precondition.
  advance();
  advance();
  BracketScope bracket(column_definition_);
  Expr operand = ORV_TRY(parse_expr());
  ORV_CHECK(expect_keyword("AS"));
  DataType type = ORV_TRY(parse_data_type());
  Cast cast{kind, std::move(operand), std::move(type), {}, {}};
  if (generic() && parse_keyword("FORMAT")) {
    cast.format = ORV_TRY(parse_literal());
    if (parse_keywords({"AT", "TIME", "ZONE"})) cast.format_zone = ORV_TRY(parse_literal());
  }
  ORV_CHECK(expect_symbol(")"));
  return make_expr(std::move(cast));
}

ParseResult<Expr> Parser::parse_extract() {
  advance();
  advance();
  BracketScope bracket(column_definition_);
  DateTimeField field = ORV_TRY(parse_datetime_field());
  ORV_CHECK(expect_keyword("FROM"));
  Expr operand = ORV_TRY(parse_expr());
  ORV_CHECK(expect_symbol(")"));
  return make_expr(Extract{std::move(field), std::move(operand)});
}

// CEIL and CEILING both arrive with floor false. After the operand comes either a field, `CEIL(x
// TO DAY)`, or a scale, `CEIL(x, 2)`, but not both.
ParseResult<Expr> Parser::parse_ceil_floor(bool floor) {
  advance();
  advance();
  BracketScope bracket(column_definition_);
  CeilFloor c;
  c.floor = floor;
  c.operand = ORV_TRY(parse_expr());
  if (parse_keyword("TO")) c.to_field = ORV_TRY(parse_datetime_field());
  else if (consume_symbol(",")) c.scale = ORV_TRY(parse_expr());
  ORV_CHECK(expect_symbol(")"));
  return make_expr(std::move(c));
}

// comma_form records which syntax was used, as `SUBSTRING(s, 2, 3)` and `SUBSTRING(s FROM 2 FOR
// 3)` fill the same fields. In the keyword form FROM may be missing, and `SUBSTRING(s FOR 3)`
// leaves from empty.
ParseResult<Expr> Parser::parse_substring() {
  advance();
  advance();
  BracketScope bracket(column_definition_);
  Substring s;
  s.operand = ORV_TRY(parse_expr());
  if (consume_symbol(",")) {
    s.comma_form = true;
    s.from = ORV_TRY(parse_expr());
    if (consume_symbol(",")) s.for_count = ORV_TRY(parse_expr());
  } else {
    if (parse_keyword("FROM")) s.from = ORV_TRY(parse_expr());
    if (parse_keyword("FOR")) s.for_count = ORV_TRY(parse_expr());
  }
  ORV_CHECK(expect_symbol(")"));
  return make_expr(std::move(s));
}

ParseResult<Expr> Parser::parse_trim() {
  advance();
  advance();
  BracketScope bracket(column_definition_);
  Trim trim;
  if (parse_keyword("BOTH")) trim.where = TrimWhere::Both;
  else if (parse_keyword("LEADING")) trim.where = TrimWhere::Leading;
  else if (parse_keyword("TRAILING")) trim.where = TrimWhere::Trailing;
  // After BOTH, LEADING or TRAILING a FROM is mandatory, with or without characters before it:
  // `TRIM(BOTH 'x' FROM s)` or `TRIM(BOTH FROM s)`.
  if (trim.where) {
    if (!parse_keyword("FROM")) {
      trim.what = ORV_TRY(parse_expr());
      ORV_CHECK(expect_keyword("FROM"));
    }
    trim.operand = ORV_TRY(parse_expr());
  } else {
    // Whether the first expression is the text or the characters to remove is known only after it.
    // In `TRIM('x' FROM s)` it is moved to what and s becomes the operand; in `TRIM(s, 'x')` it
    // stays the operand.
    trim.operand = ORV_TRY(parse_expr());
    if (parse_keyword("FROM")) {
      trim.what = std::move(trim.operand);
      trim.operand = ORV_TRY(parse_expr());
    } else if (consume_symbol(",")) {
      trim.characters = ORV_TRY(parse_expr_list());
    }
  }
  ORV_CHECK(expect_symbol(")"));
  return make_expr(std::move(trim));
}

ParseResult<Expr> Parser::parse_overlay() {
  advance();
  advance();
  BracketScope bracket(column_definition_);
  Overlay o;
  o.operand = ORV_TRY(parse_expr());
  ORV_CHECK(expect_keyword("PLACING"));
  o.what = ORV_TRY(parse_expr());
  ORV_CHECK(expect_keyword("FROM"));
  o.from = ORV_TRY(parse_expr());
  if (parse_keyword("FOR")) o.for_count = ORV_TRY(parse_expr());
  ORV_CHECK(expect_symbol(")"));
  return make_expr(std::move(o));
}

ParseResult<Expr> Parser::parse_interval() {
  advance();  // INTERVAL
  IntervalExpr iv;
  // Only a prefix form is read, so in `INTERVAL '1' DAY + x` the value ends at the string and the
  // unit can follow. The `+` is left to the caller's loop.
  iv.value = ORV_TRY(parse_prefix());
  if (peek_datetime_field()) {
    iv.leading_field = ORV_TRY(parse_datetime_field());
    // SECOND takes both precisions in one pair of brackets: `SECOND(5, 3)` gives leading 5 and
    // fractional 3. For `DAY(2) TO SECOND(3)` the other branch gives leading 2 and fractional 3.
    // SECONDS is a separate kind and goes through that other branch.
    if (iv.leading_field->kind == DateTimeFieldKind::Second) {
      if (consume_symbol("(")) {
        iv.leading_precision = ORV_TRY(parse_unsigned());
        if (consume_symbol(",")) iv.fractional_seconds_precision = ORV_TRY(parse_unsigned());
        ORV_CHECK(expect_symbol(")"));
      }
    } else {
      iv.leading_precision = ORV_TRY(parse_optional_precision());
      if (parse_keyword("TO")) {
        iv.last_field = ORV_TRY(parse_datetime_field());
        if (iv.last_field->kind == DateTimeFieldKind::Second)
          iv.fractional_seconds_precision = ORV_TRY(parse_optional_precision());
      }
    }
  }
  return make_expr(std::move(iv));
}

ParseResult<Expr> Parser::parse_typed_string() {
  DataType type = ORV_TRY(parse_data_type());
  // Only string kinds may follow the type. Numbers and placeholders are refused here, although
  // parse_literal would accept them.
  const TokenKind k = peek().kind;
  if (k != TokenKind::String && k != TokenKind::DollarString && k != TokenKind::EscapedString &&
      k != TokenKind::UnicodeString && k != TokenKind::HexString && k != TokenKind::BitString &&
      k != TokenKind::NationalString)
    return std::unexpected(expected("a string literal"));
  Literal value = ORV_TRY(parse_literal());
  return make_expr(TypedString{std::move(type), std::move(value)});
}

namespace {

struct FieldName {
  std::string_view word;
  DateTimeFieldKind kind;
};

// Words must be upper case because they are compared with Token::upper. Singular, plural and
// variant spellings have separate kinds, so datetime_field_keyword can give back the word that was
// read.
constexpr FieldName kFields[] = {
    {"YEAR", DateTimeFieldKind::Year}, {"YEARS", DateTimeFieldKind::Years}, {"MONTH", DateTimeFieldKind::Month},
    {"MONTHS", DateTimeFieldKind::Months}, {"WEEK", DateTimeFieldKind::Week}, {"WEEKS", DateTimeFieldKind::Weeks},
    {"DAY", DateTimeFieldKind::Day}, {"DAYS", DateTimeFieldKind::Days}, {"DATE", DateTimeFieldKind::Date},
    {"DATETIME", DateTimeFieldKind::Datetime}, {"HOUR", DateTimeFieldKind::Hour},
    {"HOURS", DateTimeFieldKind::Hours}, {"MINUTE", DateTimeFieldKind::Minute},
    {"MINUTES", DateTimeFieldKind::Minutes}, {"SECOND", DateTimeFieldKind::Second},
    {"SECONDS", DateTimeFieldKind::Seconds}, {"CENTURY", DateTimeFieldKind::Century},
    {"DECADE", DateTimeFieldKind::Decade}, {"DOW", DateTimeFieldKind::Dow}, {"DOY", DateTimeFieldKind::Doy},
    {"EPOCH", DateTimeFieldKind::Epoch}, {"ISODOW", DateTimeFieldKind::Isodow},
    {"ISOYEAR", DateTimeFieldKind::Isoyear}, {"ISOWEEK", DateTimeFieldKind::Isoweek},
    {"JULIAN", DateTimeFieldKind::Julian}, {"MICROSECOND", DateTimeFieldKind::Microsecond},
    {"MICROSECONDS", DateTimeFieldKind::Microseconds}, {"MILLENIUM", DateTimeFieldKind::Millenium},
    {"MILLENNIUM", DateTimeFieldKind::Millennium}, {"MILLISECOND", DateTimeFieldKind::Millisecond},
    {"MILLISECONDS", DateTimeFieldKind::Milliseconds}, {"NANOSECOND", DateTimeFieldKind::Nanosecond},
    {"NANOSECONDS", DateTimeFieldKind::Nanoseconds}, {"QUARTER", DateTimeFieldKind::Quarter},
    {"TIME", DateTimeFieldKind::Time}, {"TIMEZONE", DateTimeFieldKind::Timezone},
    {"TIMEZONE_HOUR", DateTimeFieldKind::TimezoneHour}, {"TIMEZONE_MINUTE", DateTimeFieldKind::TimezoneMinute},
    {"DAYOFWEEK", DateTimeFieldKind::Dayofweek}, {"DAYOFYEAR", DateTimeFieldKind::Dayofyear},
};

}  // namespace

// Reverse lookup in the same table. A kind without an entry, such as Custom, gives an empty view.
std::string_view datetime_field_keyword(DateTimeFieldKind kind) {
  for (const FieldName& f : kFields)
    if (f.kind == kind) return f.word;
  return {};
}

// Stricter than parse_datetime_field: only unquoted words from the table count. After `INTERVAL
// '1'` an unknown word is therefore not taken as a unit and remains for the caller.
bool Parser::peek_datetime_field() const noexcept {
  const Token& t = peek();
  if (t.kind != TokenKind::Word || t.quote != 0) return false;
  for (const FieldName& f : kFields)
    if (t.upper == f.word) return true;
  return false;
}

ParseResult<DateTimeField> Parser::parse_datetime_field() {
  const Token& t = peek();
  DateTimeField field;
  if (t.kind == TokenKind::Word && t.quote == 0) {
    for (const FieldName& f : kFields) {
      if (t.upper == f.word) {
        field.kind = f.kind;
        advance();
        return field;
      }
    }
  }
  // Where a field is required, any other word or string is kept as Custom with its quote
  // character. Thus `EXTRACT('year' FROM x)` stores year with a single quote, and a double-quoted
  // "day" is Custom too.
  if (t.kind == TokenKind::Word || t.kind == TokenKind::String) {
    field.kind = DateTimeFieldKind::Custom;
    field.custom = Ident{t.text, t.kind == TokenKind::String ? '\'' : t.quote};
    advance();
    return field;
  }
  return std::unexpected(expected("date/time field"));
}

// --- infix ---------------------------------------------------------------------

ParseResult<Expr> Parser::parse_binary(Expr left, BinaryOperator op, uint8_t precedence) {
  if ((peek_keyword("ANY") || peek_keyword("SOME") || peek_keyword("ALL")) && peek_symbol("(", 1)) {
    const Quantifier q = peek_keyword("ANY") ? Quantifier::Any : peek_keyword("SOME") ? Quantifier::Some
                                                                                      : Quantifier::All;
    advance();
    advance();
    BracketScope bracket(column_definition_);
    Expr right;
    if (peek_query_start()) {
      Query query = ORV_TRY(parse_query());
      right = ORV_TRY(make_expr(Subquery{std::move(query)}));
    } else {
      right = ORV_TRY(parse_expr());
    }
    ORV_CHECK(expect_symbol(")"));
    return make_expr(Quantified{std::move(left), std::move(op), q, std::move(right)});
  }
  Expr right = ORV_TRY(parse_subexpr(precedence));
  return make_expr(BinaryExpr{std::move(left), std::move(op), std::move(right)});
}

ParseResult<Expr> Parser::parse_infix(Expr left, uint8_t precedence) {
  // The dialect goes first and may take over any operator. An empty optional means it declined,
  // and the grammar below then uses `left`, which is why it is not moved into the call.
  if (std::optional<ParseResult<Expr>> hooked = dialect_.parse_infix(*this, left, precedence))
    return std::move(*hooked);
  const Token& t = peek();
  if (t.kind == TokenKind::Symbol) {
    if (t.text == "::") {
      advance();
      DataType type = ORV_TRY(parse_data_type());
      return make_expr(Cast{CastKind::DoubleColon, std::move(left), std::move(type), {}, {}});
    }
    if (t.text == "[") {
      advance();
      BracketScope bracket(column_definition_);
      SubscriptExpr s;
      s.operand = std::move(left);
      // Both bounds of a slice may be missing: `a[1:2]`, `a[:2]`, `a[1:]` and `a[:]` all parse,
      // with slice telling `a[1:]` from `a[1]`. An empty `a[]` fails because an index is expected.
      if (!peek_symbol(":")) s.index = ORV_TRY(parse_expr());
      if (consume_symbol(":")) {
        s.slice = true;
        if (!peek_symbol("]")) s.upper = ORV_TRY(parse_expr());
      }
      ORV_CHECK(expect_symbol("]"));
      return make_expr(std::move(s));
    }
    // Field access on something that is not a plain dotted name, such as `(r).x`;
    // parse_identifier_chain consumes the dots of ordinary names itself.
    if (t.text == ".") {
      advance();
      Ident field = ORV_TRY(parse_identifier());
      return make_expr(FieldAccess{std::move(left), std::move(field)});
    }
    if (t.text == "!" && dialect_.identity() == DialectId::PostgreSql) {
      advance();
      return make_expr(UnaryExpr{UnaryOp::PostfixFactorial, std::move(left)});
    }
    if (std::optional<BinaryOperator> op = symbol_operator(t, dialect_)) {
      advance();
      return parse_binary(std::move(left), std::move(*op), precedence);
    }
    return std::unexpected(expected("an operator"));
  }
  if (t.kind == TokenKind::Word && t.quote == 0) {
    // The lambda moves `left` away, so it may run only once; each use below returns at once.
    const auto word_op = [&](BinOp op) {
      advance();
      return parse_binary(std::move(left), BinaryOperator{op, {}, {}, false}, precedence);
    };
    // Plain AND and OR are collected by parse_subexpr before they get here. From that loop, only
    // the forms followed by ANY, SOME or ALL arrive.
    if (t.is_keyword("AND")) return word_op(BinOp::And);
    if (t.is_keyword("OR")) return word_op(BinOp::Or);
    if (t.is_keyword("XOR")) return word_op(BinOp::Xor);
    if (t.is_keyword("DIV")) return word_op(BinOp::Div);
    if (t.is_keyword("OVERLAPS")) return word_op(BinOp::Overlaps);
    if (t.is_keyword("MATCH")) return word_op(BinOp::Match);
    if (t.is_keyword("IS")) return parse_is(std::move(left));
    if (t.is_keyword("COLLATE")) {
      advance();
      ObjectName collation = ORV_TRY(parse_object_name());
      return make_expr(Collate{std::move(left), std::move(collation)});
    }
    if (t.is_keyword("NOTNULL") || t.is_keyword("ISNULL")) {
      const IsKind kind = t.is_keyword("ISNULL") ? IsKind::Null : IsKind::NotNull;
      advance();
      return make_expr(IsTest{std::move(left), kind});
    }
    const bool negated = t.is_keyword("NOT");
    // NOT is consumed before it is known what it negates. IN, BETWEEN, LIKE, ILIKE, SIMILAR, RLIKE
    // and REGEXP accept it; the later forms test `!negated`, so `a NOT MEMBER OF (b)` ends in the
    // error below.
    if (negated) advance();
    if (parse_keyword("IN")) return parse_in(std::move(left), negated);
    if (parse_keyword("BETWEEN")) return parse_between(std::move(left), negated);
    if (peek_keyword("LIKE") || peek_keyword("ILIKE") || peek_keyword("SIMILAR")) return parse_like(std::move(left), negated);
    if (peek_keyword("RLIKE") || peek_keyword("REGEXP")) {
      const bool regexp = advance().is_keyword("REGEXP");
      Expr pattern = ORV_TRY(parse_subexpr(dialect_.prec_value(Precedence::Like)));
      return make_expr(RLike{negated, regexp, std::move(left), std::move(pattern)});
    }
    if (!negated && parse_keywords({"MEMBER", "OF"})) {
      ORV_CHECK(expect_symbol("("));
      Expr array = ORV_TRY(parse_expr());
      ORV_CHECK(expect_symbol(")"));
      return make_expr(MemberOf{std::move(left), std::move(array)});
    }
    if (!negated && parse_keywords({"AT", "TIME", "ZONE"})) {
      Expr zone = ORV_TRY(parse_subexpr(precedence));
      return make_expr(AtTimeZone{std::move(left), std::move(zone)});
    }
    if (!negated && parse_keyword("OPERATOR")) {
      ORV_CHECK(expect_symbol("("));
      // Collects the dotted name part by part: `OPERATOR(pg_catalog.+)` gives the parts
      // `pg_catalog` and `+`. Symbols are accepted as parts, so the closing parenthesis has to be
      // tested before a part is stored.
      BinaryOperator op{BinOp::PgOperator, {}, {}, false};
      while (true) {
        const Token& part = peek();
        if (part.kind == TokenKind::Word || part.kind == TokenKind::Symbol) {
          if (part.is_symbol(")")) break;
          op.parts.push_back(part.text);
          advance();
          if (!consume_symbol(".")) break;
        } else {
          return std::unexpected(expected("an operator name"));
        }
      }
      if (op.parts.empty()) return std::unexpected(expected("an operator name"));
      ORV_CHECK(expect_symbol(")"));
      return parse_binary(std::move(left), std::move(op), precedence);
    }
  }
  return std::unexpected(expected("an operator"));
}

ParseResult<Expr> Parser::parse_is(Expr left) {
  advance();  // IS
  const bool negated = parse_keyword("NOT");
  if (parse_keyword("NULL")) return make_expr(IsTest{std::move(left), negated ? IsKind::NotNull : IsKind::Null});
  if (parse_keyword("TRUE")) return make_expr(IsTest{std::move(left), negated ? IsKind::NotTrue : IsKind::True});
  if (parse_keyword("FALSE")) return make_expr(IsTest{std::move(left), negated ? IsKind::NotFalse : IsKind::False});
  if (parse_keyword("UNKNOWN"))
    return make_expr(IsTest{std::move(left), negated ? IsKind::NotUnknown : IsKind::Unknown});
  if (parse_keywords({"DISTINCT", "FROM"})) {
    // The right side stops at operators of the Is level, so a following AND that binds weaker than
    // IS stays outside the comparison.
    Expr right = ORV_TRY(parse_subexpr(dialect_.prec_value(Precedence::Is)));
    return make_expr(IsDistinctFrom{std::move(left), std::move(right), negated});
  }
  IsNormalized n;
  n.negated = negated;
  // The form name is consumed only when NORMALIZED follows it. Without one, n.form keeps its
  // default and `IS NORMALIZED` is still accepted.
  for (const char* form : {"NFC", "NFD", "NFKC", "NFKD"}) {
    if (peek_keyword(form) && peek_keyword("NORMALIZED", 1)) {
      n.form = form;
      advance();
      break;
    }
  }
  if (parse_keyword("NORMALIZED")) {
    n.operand = std::move(left);
    return make_expr(std::move(n));
  }
  return std::unexpected(expected("[NOT] NULL | TRUE | FALSE | UNKNOWN | DISTINCT FROM | NORMALIZED after IS"));
}

// IN and an optional NOT have been consumed. The three forms give different nodes: InUnnest,
// InSubquery and InList. `IN ()` is an error, because parse_expr_list needs at least one
// expression.
ParseResult<Expr> Parser::parse_in(Expr left, bool negated) {
  if (parse_keyword("UNNEST")) {
    ORV_CHECK(expect_symbol("("));
    BracketScope bracket(column_definition_);
    Expr array = ORV_TRY(parse_expr());
    ORV_CHECK(expect_symbol(")"));
    return make_expr(InUnnest{std::move(left), std::move(array), negated});
  }
  ORV_CHECK(expect_symbol("("));
  BracketScope bracket(column_definition_);
  if (peek_query_start()) {
    Query q = ORV_TRY(parse_query());
    ORV_CHECK(expect_symbol(")"));
    return make_expr(InSubquery{std::move(left), std::move(q), negated});
  }
  std::vector<Expr> list = ORV_TRY(parse_expr_list());
  ORV_CHECK(expect_symbol(")"));
  return make_expr(InList{std::move(left), std::move(list), negated});
}

ParseResult<Expr> Parser::parse_between(Expr left, bool negated) {
  // Parsing both bounds at this level leaves AND unread, provided that it binds no tighter than
  // BETWEEN. In `x BETWEEN 1 AND 2 AND y` the first AND separates the bounds, and the second goes
  // back to the outer loop as a logical operator.
  const uint8_t p = dialect_.prec_value(Precedence::Between);
  Expr low = ORV_TRY(parse_subexpr(p));
  ORV_CHECK(expect_keyword("AND"));
  Expr high = ORV_TRY(parse_subexpr(p));
  return make_expr(Between{std::move(left), negated, std::move(low), std::move(high)});
}

ParseResult<Expr> Parser::parse_like(Expr left, bool negated) {
  Like like;
  like.negated = negated;
  if (parse_keyword("LIKE")) {
    like.kind = LikeKind::Like;
  } else if (parse_keyword("ILIKE")) {
    like.kind = LikeKind::ILike;
  } else {
    // The caller has checked for LIKE, ILIKE or SIMILAR, so only SIMILAR is left here and can be
    // dropped without another test.
    advance();  // SIMILAR
    ORV_CHECK(expect_keyword("TO"));
    like.kind = LikeKind::SimilarTo;
  }
  like.operand = std::move(left);
  like.pattern = ORV_TRY(parse_subexpr(dialect_.prec_value(Precedence::Like)));
  if (parse_keyword("ESCAPE")) like.escape = ORV_TRY(parse_literal());
  return make_expr(std::move(like));
}

// A single unquoted word that ends its item becomes an Identifier without the reserved-word check,
// so a value such as `ON` followed by a comma is accepted. TRUE, FALSE and NULL still become
// literals, and longer input goes to parse_expr.
ParseResult<Expr> Parser::parse_word_or_expr() {
  const Token& t = peek();
  if (t.kind == TokenKind::Word && t.quote == 0 &&
      (peek_symbol(",", 1) || peek_symbol(")", 1) || peek_symbol(";", 1) || peek(1).kind == TokenKind::Eof) &&
      !t.is_keyword("TRUE") && !t.is_keyword("FALSE") && !t.is_keyword("NULL")) {
    Ident id{t.text, 0};
    advance();
    return make_expr(Identifier{std::move(id)});
  }
  return parse_expr();
}

ParseResult<Expr> Parser::parse_grouping_element() {
  GroupingKind kind;
  if (parse_keywords({"GROUPING", "SETS"})) kind = GroupingKind::GroupingSets;
  else if (peek_keyword("CUBE") && peek_symbol("(", 1) && (advance(), true)) kind = GroupingKind::Cube;
  else if (peek_keyword("ROLLUP") && peek_symbol("(", 1) && (advance(), true)) kind = GroupingKind::Rollup;
  else return parse_expr();
  ORV_CHECK(expect_symbol("("));
  Grouping g;
  g.kind = kind;
  do {
    // Each element becomes one set: `ROLLUP(a, (b, c), ())` gives [a], [b, c] and an empty set. A
    // bare expression is stored as a set of one, so readers of Grouping see a single shape.
    if (consume_symbol("(")) {
      std::vector<Expr> set;
      if (!peek_symbol(")")) set = ORV_TRY(parse_expr_list());
      ORV_CHECK(expect_symbol(")"));
      g.sets.push_back(std::move(set));
    } else {
      std::vector<Expr> set;
      set.push_back(ORV_TRY(parse_expr()));
      g.sets.push_back(std::move(set));
    }
  } while (consume_symbol(","));
  ORV_CHECK(expect_symbol(")"));
  return make_expr(std::move(g));
}

}  // namespace orvanta::sql::parser
