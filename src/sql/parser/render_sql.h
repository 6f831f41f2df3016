// Rendering of the syntax tree back to SQL text, and the debug rendering that
// error messages quote.
//
// The SQL rendering of a parsed tree parses again, under the same dialect, to
// an equal tree: parentheses are kept as Nested nodes, spellings that bind
// differently (the spaced "< #>") are kept, and everything else is written in
// one canonical form. Stored view bodies, defaults, checks, generated columns,
// index expressions and trigger bodies rely on this.
#pragma once

#include <string>

#include "sql/parser/ast.h"

namespace orvanta::sql::parser {

std::string to_sql(const Statement& statement);
std::string to_sql(const Query& query);
std::string to_sql(const Expr& expr);
std::string to_sql(const DataType& type);
std::string to_sql(const Literal& literal);
std::string to_sql(const Ident& ident);
std::string to_sql(const ObjectName& name);
std::string to_sql(const SelectItem& item);
std::string to_sql(const AlterTableOperation& operation);
std::string to_sql(const IndexMethod& method);
std::string to_sql(const JoinConstraint& constraint);
std::string to_sql(const DateTimeField& field);
std::string join_kind_sql(JoinKind kind);
std::string binary_operator_sql(const BinaryOperator& op);
std::string unary_operator_sql(UnaryOp op);

// Debug renderings: the node's kind, then its SQL text in parentheses, for
// example IsTest(x IS TRUE) or EscapedString('a\n').
std::string debug_string(const Expr& expr);
std::string debug_string(const Literal& literal);
std::string debug_string(const DataType& type);
std::string debug_string(const DateTimeField& field);
// Debug name of a binary operator, for example Plus or Custom("<#>").
std::string debug_string(const BinaryOperator& op);

}  // namespace orvanta::sql::parser
