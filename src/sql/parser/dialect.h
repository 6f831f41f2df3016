// The pluggable dialect interface of the SQL tokenizer and parser, and the
// three dialects: PostgreSQL, generic, and the engine's own (Orvanta).
//
// A dialect answers lexical questions (which characters start and continue an
// identifier, which quote delimited identifiers, which characters build
// custom operators) and may take over two parser decisions: the binding power
// of the next token and the parse of an infix operator. Dialect objects are
// stateless and immutable; one shared instance serves every parse on every
// thread.
#pragma once

#include <cstdint>
#include <optional>

#include "sql/parser/ast.h"
#include "sql/parser/parser_error.h"

namespace orvanta::sql::parser {

class Parser;

enum class DialectId : uint8_t { PostgreSql, Generic };

// Operator classes whose binding power a dialect chooses.
enum class Precedence : uint8_t {
  Period, DoubleColon, AtTz, MulDivModOp, PlusMinus, Xor, Ampersand, Caret, Pipe,
  Colon, Between, Eq, Like, Is, PgOther, UnaryNot, And, Or,
};

class Dialect {
 public:
  virtual ~Dialect() = default;

  virtual DialectId identity() const = 0;
  virtual bool is_delimited_identifier_start(char32_t ch) const = 0;
  virtual bool is_nested_delimited_identifier_start(char32_t) const { return false; }
  // Quote used when an identifier has to be quoted.
  virtual char identifier_quote_style() const = 0;
  virtual bool is_identifier_start(char32_t ch) const = 0;
  virtual bool is_identifier_part(char32_t ch) const = 0;
  // Characters from which the tokenizer builds operators it does not know.
  virtual bool is_custom_operator_part(char32_t) const { return false; }

  // Consulted before the parser's own infix rules, each time an operator may
  // follow the complete operand `left` at binding power `precedence`.
  // nullopt declines; otherwise the finished expression (which then owns
  // `left`) or an error.
  virtual std::optional<ParseResult<Expr>> parse_infix(Parser&, Expr& /*left*/, uint8_t /*precedence*/) const {
    return std::nullopt;
  }
  // Binding power of the next token; nullopt lets the parser decide.
  virtual std::optional<uint8_t> next_precedence(const Parser&) const { return std::nullopt; }
  virtual uint8_t prec_value(Precedence p) const = 0;
  virtual uint8_t prec_unknown() const { return 0; }
  virtual bool supports_trailing_commas() const { return false; }
  // Whether a /*+ ... */ comment is an optimizer hint token rather than a
  // comment.
  virtual bool supports_optimizer_hints() const { return false; }
};

// The parser's PostgreSQL dialect.
class PostgreSqlDialect : public Dialect {
 public:
  DialectId identity() const override { return DialectId::PostgreSql; }
  bool is_delimited_identifier_start(char32_t ch) const override { return ch == U'"'; }
  char identifier_quote_style() const override { return '"'; }
  bool is_identifier_start(char32_t ch) const override;
  bool is_identifier_part(char32_t ch) const override;
  bool is_custom_operator_part(char32_t ch) const override;
  std::optional<uint8_t> next_precedence(const Parser& parser) const override;
  uint8_t prec_value(Precedence p) const override;
};

// The parser's generic dialect: the fallback for texts the engine dialect
// rejects. It adds syntax of its own but binds every operator it shares with
// the engine dialect as that one does, so that how a query groups does not
// depend on which dialect read it (a back-quoted name sends a text here).
class GenericDialect : public Dialect {
 public:
  DialectId identity() const override { return DialectId::Generic; }
  bool is_delimited_identifier_start(char32_t ch) const override { return ch == U'"' || ch == U'`'; }
  char identifier_quote_style() const override { return '"'; }
  bool is_identifier_start(char32_t ch) const override;
  bool is_identifier_part(char32_t ch) const override;
  std::optional<uint8_t> next_precedence(const Parser& parser) const override;
  uint8_t prec_value(Precedence p) const override { return engine_.prec_value(p); }
  bool supports_optimizer_hints() const override { return true; }

 private:
  PostgreSqlDialect engine_;
};

// The engine's dialect: PostgreSQL with the engine's infix rules for COLLATE,
// the spaced "< #>" vector operator and the "@? _tz" / "@@ _tz" operators.
class OrvantaDialect : public Dialect {
 public:
  DialectId identity() const override { return inner.identity(); }
  bool is_delimited_identifier_start(char32_t ch) const override { return ch == U'"'; }
  bool is_nested_delimited_identifier_start(char32_t) const override { return false; }
  char identifier_quote_style() const override { return '"'; }
  bool is_identifier_start(char32_t ch) const override { return inner.is_identifier_start(ch); }
  bool is_identifier_part(char32_t ch) const override { return inner.is_identifier_part(ch); }
  bool is_custom_operator_part(char32_t ch) const override { return inner.is_custom_operator_part(ch); }
  std::optional<ParseResult<Expr>> parse_infix(Parser& parser, Expr& left, uint8_t precedence) const override;
  std::optional<uint8_t> next_precedence(const Parser& parser) const override { return inner.next_precedence(parser); }
  uint8_t prec_value(Precedence p) const override { return inner.prec_value(p); }

  PostgreSqlDialect inner;
};

// Shared immutable instances.
const OrvantaDialect& orvanta_dialect();
const GenericDialect& generic_dialect();

}  // namespace orvanta::sql::parser
