// SelectContext: what every step of the SELECT pipeline passes to expression
// evaluation besides the row: the statement's cancel flag, the optional
// subquery resolver, and the session settings a statement may carry.
//
// Layer: sql/select. Borrowed by the steps, never owned: the flag, the
// resolver and the parameters must outlive the call they are passed to.
#pragma once

#include <optional>
#include <span>

#include "sql/value/cancel_flag.h"
#include "sql/datetime/time_zone.h"
#include "sql/value/value.h"

namespace orvanta::sql {
class ColumnMap;
}  // namespace orvanta::sql

namespace orvanta::sql::eval {
class SubqueryResolver;
struct EvalScope;
}  // namespace orvanta::sql::eval

namespace orvanta::sql::select {

struct SelectContext {
  const CancelFlag* cancel = nullptr;          // the statement's flag, or null
  eval::SubqueryResolver* resolver = nullptr;  // answers subquery slots, or null
  std::optional<TimeZone> session_zone;        // absent: the thread's installed zone
  std::span<const Value> params;               // empty: the statement's parameters
};

// An evaluation scope over `columns` (null: a scope without columns) carrying
// the context's flag, zone and parameters; callers point `row` at each row.
eval::EvalScope make_eval_scope(const SelectContext& context, const ColumnMap* columns);

// Loops poll the cancel flag before items 0, 256, 512, ...
inline bool poll_due(std::size_t index) noexcept { return (index & 0xFF) == 0; }

}  // namespace orvanta::sql::select
