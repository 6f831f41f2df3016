#include "sql/parser/parse_entry.h"

#include "sql/parser/dialect.h"
#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"

namespace orvanta::sql::parser {

ParseResult<std::vector<Statement>> parse_sql_text(std::string_view sql, const Dialect& dialect) {
  // Tokens are made as the parser goes; an error anywhere in the text still
  // wins over the parse, as when the whole text is tokenized first.
  TokenStream tokens(sql, dialect);
  ParseResult<std::vector<Statement>> parsed = [&] {
    Parser parser(dialect, tokens);
    return parser.parse_statements();
  }();
  tokens.finish();
  if (tokens.error()) return std::unexpected(*tokens.error());
  return parsed;
}

ParseResult<std::vector<Statement>> parse_with_dialect_fallback(std::string_view sql) {
  ParseResult<std::vector<Statement>> first = parse_sql_text(sql, orvanta_dialect());
  if (first) return first;
  ParseResult<std::vector<Statement>> second = parse_sql_text(sql, generic_dialect());
  if (second) return second;
  return first;
}

ParseResult<Expr> parse_expr_text(const Dialect& dialect, std::string_view sql) {
  TokenizeResult tokens = tokenize(sql, dialect);
  if (tokens.error) return std::unexpected(std::move(*tokens.error));
  Parser parser(dialect, std::move(tokens.tokens));
  return parser.parse_expr();
}

}  // namespace orvanta::sql::parser
