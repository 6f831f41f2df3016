// The types a query's expressions give before it runs, as far as they can be
// told from the text and the catalog, and the one type several of them
// resolve to where a CASE or a set operation joins them.
//
// Layer: sql/select. Three kinds of answer: a known type (a column's declared
// type, a cast, a typed literal, a comparison), an unknown one (a string
// literal, NULL or a parameter, which takes the type of the others beside
// it), and none (anything not told statically). Resolution refuses only
// where every type it names is known, so an expression it cannot type never
// turns into a refusal.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
struct Expr;
namespace frontend {
enum class CompoundOperator : std::uint8_t;
}
}  // namespace orvanta::sql

namespace orvanta::sql::select {

struct StaticType {
  enum class Kind : std::uint8_t { None, Unknown, Known };
  Kind kind = Kind::None;
  TypeTag tag = TypeTag::Null;  // Known only
  // Unknown only: the string literal whose text must read as the type it
  // resolves to; null for NULL and parameters, which read as any.
  const Expr* literal = nullptr;

  static StaticType known(TypeTag t) { return {Kind::Known, t, nullptr}; }
  static StaticType unknown(const Expr* literal = nullptr) { return {Kind::Unknown, TypeTag::Null, literal}; }
  bool is_known() const { return kind == Kind::Known; }
  bool is_unknown() const { return kind == Kind::Unknown; }
};

// "UNION", "INTERSECT" or "EXCEPT".
const char* set_operation_keyword(frontend::CompoundOperator op);

// Whether two value types resolve to one: equal, INTEGER with REAL, DATE with
// TIMESTAMP.
bool types_match(TypeTag a, TypeTag b);

// "{keyword} types {a} and {b} cannot be matched", with lower-case type names.
SqlError unmatched_types(std::string_view keyword, TypeTag a, TypeTag b);

// The type `inputs` resolve to, judged in order (for a CASE: its ELSE, then
// each THEN): the first pair of known types that do not match is refused,
// and so is an unknown string literal whose text does not read as the
// resolved type where that is INTEGER or REAL ("invalid input syntax for
// type integer: \"a\""). Every
// input unknown gives unknown (the first literal among them); any input of
// no static type gives none, after the known ones were matched.
Result<StaticType, SqlError> resolve_common_type(std::string_view keyword, std::span<const StaticType> inputs);

// The value a literal (an Expr::Literal) was written with: its text where
// it took a resolved type.
const Value& literal_value_as_written(const Expr& literal);

// Gives each string literal among `inputs` the type they resolved to: its
// value converted as a cast would convert it, the text kept beside it; a
// literal whose resolution gives no type it converts to keeps, or gets
// back, the text as written.
void settle_literals(std::span<const StaticType> inputs, const StaticType& resolved);

}  // namespace orvanta::sql::select
