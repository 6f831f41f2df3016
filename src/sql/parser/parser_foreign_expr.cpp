// Expression forms of other SQL dialects that the generic dialect reads so
// that the lowering can refuse them by name: CONVERT, STRUCT with named
// fields, dictionary and MAP literals, MATCH ... AGAINST, lambdas, charset
// introducers, the outer-join marker and further function-argument clauses.
#include "sql/parser/parser.h"
#include "sql/parser/parser_keywords.h"

namespace orvanta::sql::parser {

namespace {

// Restores the parser position unless released; used where a foreign form
// is tried first and an ordinary call of the same name is the alternative.
class Rewind {
 public:
  explicit Rewind(Parser& p) : parser_(p), start_(p.index()) {}
  ~Rewind() {
    if (armed_) parser_.reset(start_);
  }
  Rewind(const Rewind&) = delete;
  Rewind& operator=(const Rewind&) = delete;
  void release() { armed_ = false; }

 private:
  Parser& parser_;
  size_t start_;
  bool armed_ = true;
};

}  // namespace

// CONVERT(x USING c) or CONVERT(x, type ...), told from an ordinary call
// such as CONVERT(x, 'from', 'to') by the tokens after the first argument,
// without parsing it twice (nested calls would be re-parsed at every level).
bool Parser::peek_convert_form() const noexcept {
  int depth = 0;
  for (size_t i = 2;; ++i) {
    const Token& t = peek(i);
    if (t.kind == TokenKind::Eof) return false;
    if (t.is_symbol("(") || t.is_symbol("[") || t.is_symbol("{")) {
      ++depth;
    } else if (t.is_symbol(")") || t.is_symbol("]") || t.is_symbol("}")) {
      if (depth-- == 0) return false;
    } else if (depth == 0 && t.is_keyword("USING")) {
      return true;
    } else if (depth == 0 && t.is_symbol(",")) {
      return peek(i + 1).kind == TokenKind::Word;
    }
  }
}

ParseResult<std::optional<Expr>> Parser::parse_foreign_word_prefix() {
  using Out = std::optional<Expr>;
  const Token& t = peek();
  // _charset'text', written without white space.
  if (t.quote == 0 && t.text.size() > 1 && t.text[0] == '_' && peek(1).kind == TokenKind::String && adjacent(0)) {
    std::string charset = t.text;
    advance();
    Literal value = ORV_TRY(parse_literal());
    return Out{ORV_TRY(make_expr(Introduced{std::move(charset), std::move(value)}))};
  }
  if (t.is_keyword("CONVERT") && peek_symbol("(", 1) && peek_convert_form()) {
    advance();
    advance();
    Convert c;
    c.operand = ORV_TRY(parse_expr());
    if (parse_keyword("USING")) {
      c.charset = ORV_TRY(parse_object_name());
    } else {
      ORV_CHECK(expect_symbol(","));
      c.type = ORV_TRY(parse_data_type());
      while (consume_symbol(",")) c.styles.push_back(ORV_TRY(parse_expr()));
    }
    ORV_CHECK(expect_symbol(")"));
    return Out{ORV_TRY(make_expr(std::move(c)))};
  }
  if (t.is_keyword("STRUCT") && peek_symbol("(", 1)) {
    advance();
    advance();
    Struct s;
    if (!consume_symbol(")")) {
      do {
        Expr field = ORV_TRY(parse_expr());
        if (parse_keyword("AS")) {
          Ident name = ORV_TRY(parse_identifier());
          field = ORV_TRY(make_expr(Named{std::move(field), std::move(name)}));
        }
        s.fields.push_back(std::move(field));
      } while (consume_symbol(","));
      ORV_CHECK(expect_symbol(")"));
    }
    return Out{ORV_TRY(make_expr(std::move(s)))};
  }
  if (t.is_keyword("MAP") && peek_symbol("{", 1)) {
    advance();
    advance();
    MapExpr m;
    if (!consume_symbol("}")) {
      do {
        MapEntry e{ORV_TRY(parse_expr()), {}};
        ORV_CHECK(expect_symbol(":"));
        e.value = ORV_TRY(parse_expr());
        m.entries.push_back(std::move(e));
      } while (consume_symbol(","));
      ORV_CHECK(expect_symbol("}"));
    }
    return Out{ORV_TRY(make_expr(std::move(m)))};
  }
  if (t.is_keyword("MATCH") && peek_symbol("(", 1)) {
    Rewind rewind(*this);
    advance();
    advance();
    MatchAgainst m;
    do {
      ParseResult<ObjectName> column = parse_object_name();
      if (!column) return Out{};
      m.columns.push_back(std::move(*column));
    } while (consume_symbol(","));
    if (!consume_symbol(")") || !parse_keyword("AGAINST")) return Out{};
    rewind.release();
    ORV_CHECK(expect_symbol("("));
    m.value = ORV_TRY(parse_literal());
    if (parse_keywords({"IN", "NATURAL", "LANGUAGE", "MODE"})) {
      m.modifier = parse_keywords({"WITH", "QUERY", "EXPANSION"}) ? SearchModifier::NaturalLanguageWithQueryExpansion
                                                                   : SearchModifier::NaturalLanguage;
    } else if (parse_keywords({"IN", "BOOLEAN", "MODE"})) {
      m.modifier = SearchModifier::Boolean;
    } else if (parse_keywords({"WITH", "QUERY", "EXPANSION"})) {
      m.modifier = SearchModifier::WithQueryExpansion;
    }
    ORV_CHECK(expect_symbol(")"));
    return Out{ORV_TRY(make_expr(std::move(m)))};
  }
  return Out{};
}

// {'key': value, ...}
ParseResult<Expr> Parser::parse_dictionary() {
  advance();  // {
  Dictionary d;
  if (!consume_symbol("}")) {
    do {
      DictionaryEntry e;
      if (peek().kind == TokenKind::String) e.key = Ident{advance().text, '\''};
      else e.key = ORV_TRY(parse_identifier());
      ORV_CHECK(expect_symbol(":"));
      e.value = ORV_TRY(parse_expr());
      d.entries.push_back(std::move(e));
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol("}"));
  }
  return make_expr(std::move(d));
}

// x -> body or (x, y) -> body, as a function argument. A single name
// followed by "->" and a string or number is the JSON access operator
// (doc -> 'key'), not a lambda.
ParseResult<std::optional<Expr>> Parser::parse_lambda() {
  using Out = std::optional<Expr>;
  Lambda l;
  const TokenKind after_arrow = peek(2).kind;
  if (peek().kind == TokenKind::Word && peek_symbol("->", 1) && after_arrow != TokenKind::String &&
      after_arrow != TokenKind::Number && after_arrow != TokenKind::Placeholder) {
    l.params.push_back(ORV_TRY(parse_identifier()));
  } else if (peek_symbol("(")) {
    size_t i = 1;
    while (peek(i).kind == TokenKind::Word && peek_symbol(",", i + 1)) i += 2;
    if (peek(i).kind != TokenKind::Word || !peek_symbol(")", i + 1) || !peek_symbol("->", i + 2)) return Out{};
    l.parenthesized = true;
    advance();
    do {
      l.params.push_back(ORV_TRY(parse_identifier()));
    } while (consume_symbol(","));
    ORV_CHECK(expect_symbol(")"));
  } else {
    return Out{};
  }
  advance();  // ->
  l.body = ORV_TRY(parse_expr());
  return Out{ORV_TRY(make_expr(std::move(l)))};
}

// ON OVERFLOW and HAVING MIN | MAX inside the argument parentheses.
ParseResult<bool> Parser::parse_foreign_arg_clause(FunctionArgClause& clause) {
  if (parse_keywords({"ON", "OVERFLOW"})) {
    clause.kind = FunctionArgClause::Kind::OnOverflow;
    if (parse_keyword("ERROR")) return true;
    ORV_CHECK(expect_keyword("TRUNCATE"));
    clause.overflow_truncate = true;
    if (!peek_keyword("WITH") && !peek_keyword("WITHOUT")) clause.separator = ORV_TRY(parse_literal());
    if (parse_keyword("WITH")) clause.overflow_with_count = true;
    else ORV_CHECK(expect_keyword("WITHOUT"));
    ORV_CHECK(expect_keyword("COUNT"));
    return true;
  }
  if (peek_keyword("HAVING") && (peek_keyword("MIN", 1) || peek_keyword("MAX", 1))) {
    advance();
    clause.kind = FunctionArgClause::Kind::Having;
    clause.having_max = advance().is_keyword("MAX");
    clause.limit = ORV_TRY(parse_expr());
    return true;
  }
  return false;
}

}  // namespace orvanta::sql::parser
