// Reading a view: its stored query run into a relation in the statement's
// transaction.
//
// Layer: sql/select. The view's text is parsed again at every read, so a view
// over a table dropped since fails when read, with that query's own error.
// The query runs in a WITH scope of its own (the reader's WITH names are not
// visible inside it). Materialisations nest on one thread at most 32 deep:
// the 33rd, or a view that reads itself directly or through others, fails
// with "circular or too deeply nested view reference: '<view>'". Views merged
// into their reader (plan/view_merge.h) are not materialised and do not count.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "sql/select/named_relation.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::catalog {
struct ViewDef;
}

namespace orvanta::sql::select {

// The view's rows with its output names (its column names replace the
// leading ones; surplus names are ignored) and one collation per column.
// With `wanted`, the reader takes any `wanted` rows of the view in its order
// and nothing else: a recursive query whose body SELECT has no LIMIT or
// OFFSET of its own then runs with LIMIT `wanted`, so that its rounds can
// stop (cte_stop_rule.h); every other view runs whole.
Result<SharedRelation, SqlError> run_view_query(const SelectEnv& env, const catalog::ViewDef& view,
                                                std::optional<std::uint64_t> wanted = std::nullopt);

}  // namespace orvanta::sql::select
