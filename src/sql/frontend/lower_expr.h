// Expression lowering: the parser's expression syntax into the engine's Expr.
//
// Layer: sql/frontend. Lowering is purely syntactic: it resolves no names,
// folds no constants and computes nothing but the few literal conversions of
// typed literals. Every refusal is an SqlError naming the construct; the first
// error anywhere in a subtree ends the lowering and nothing of the partial tree
// survives. A lowered tree is never deeper than its input plus a constant, so
// the parser's height cap bounds every later walk.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/query.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

Result<Expr, SqlError> lower_expr(const parser::Expr& expr);
Result<std::vector<Expr>, SqlError> lower_expr_list(std::span<const parser::Expr> list);

// The identifier parts of a qualified name joined with ".", as written (no
// case folding, no quotes). Used for table, view, index and trigger names.
std::string object_name_to_string(const parser::ObjectName& name);

// a -> Column "a"; p1...pn -> QualifiedColumn (p1...p(n-1), pn); all folded to
// ASCII lower case (the qualifier as written while a WrittenQualifiers is
// alive on the thread).
Expr lower_ident_parts(std::span<const parser::Ident> parts);

// While alive, lowering on this thread keeps the letter case of qualifiers as
// written. Only for rendering the name a select item was written with; such a
// tree is never executed.
class WrittenQualifiers {
 public:
  WrittenQualifiers() noexcept;
  ~WrittenQualifiers();
  WrittenQualifiers(const WrittenQualifiers&) = delete;
  WrittenQualifiers& operator=(const WrittenQualifiers&) = delete;

 private:
  bool saved_;
};

Result<BinaryOperator, SqlError> lower_binary_operator(const parser::BinaryOperator& op);
Result<Collation, SqlError> lower_collation(const parser::ObjectName& name);
// Column and CAST types; also JSON_TABLE column types.
Result<DataType, SqlError> lower_data_type(const parser::DataType& type);
Result<Expr, SqlError> lower_interval(const parser::IntervalExpr& interval);
// The text an INTERVAL literal hands to the INTERVAL parser: its value, with
// the unit of a leading field appended (INTERVAL '3' DAY reads "3 days").
Result<std::string, SqlError> interval_literal_text(const parser::IntervalExpr& interval);
Result<Expr, SqlError> lower_like_escape(const parser::Literal& escape);
Result<std::vector<std::pair<Expr, Expr>>, SqlError> lower_case_conditions(
    std::span<const parser::WhenClause> whens);
// An IN, EXISTS, scalar or ANY/ALL subquery: a plain SELECT without WITH.
Result<SelectStmt, SqlError> lower_subquery(const parser::Query& query);

}  // namespace orvanta::sql::frontend
