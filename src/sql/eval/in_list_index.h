// The lookup index of an IN list of constants: built once from the list's
// values, then every row answers with a few hash probes instead of one
// equality test per element.
//
// Layer: sql/eval. Only lists whose elements are literals (or negated
// literals) and whose values are INTEGER, REAL, TEXT, BLOB, BOOLEAN or NULL
// get an index: among those types `=` never fails and is plain value equality
// (INTEGER and REAL compared as doubles), so a probe answers exactly what the
// element-by-element road would. Every other operand or collation is left to
// that road (Probe::Linear).
#pragma once

#include <cstddef>
#include <optional>

#include "sql/eval/eval_context.h"
#include "sql/frontend/expr.h"

namespace orvanta::sql::eval {

// Lists shorter than this keep the element-by-element road.
inline constexpr std::size_t kInListIndexMinItems = 8;

class InListIndex;

enum class Probe { Hit, Miss, Linear };

// The node's index, built on first use; null when the list cannot have one.
const InListIndex* in_list_index(const Expr::InList& in, const EvalEnv& env);

// Whether a non-NULL `operand` equals a list value; `collation` is the
// comparison collation of a TEXT operand with the list.
Probe probe_in_list(const InListIndex& index, const Value& operand, std::optional<Collation> collation);

// The list held a NULL.
bool in_list_has_null(const InListIndex& index);

}  // namespace orvanta::sql::eval
