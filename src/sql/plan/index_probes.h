// Point probes of a secondary index: a conjunct that lists the values one
// indexed column may take reads the index once per listed value instead of
// walking the table.
//
// Layer: sql/plan. The probes only narrow the walk: the scan still tests the
// whole WHERE clause on every row it reaches, so the probes need only reach
// every row the conjunct can keep. Every listed value must therefore name
// one key exactly under the `=` coercion of the key column (bound_literal);
// a value that does not (2.5 against an INTEGER key, a zero or NaN against a
// REAL one, a number against a TEXT key) or a membership compared under a
// collation that the key does not fold leaves the index unprobed, and the
// planner takes another road.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "sql/frontend/expr.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::plan {

// The non-NULL values one conjunct allows `column`: `column IN (literals or
// parameters)`, `column = ANY(constant array)`, `column IN (SELECT ...)`
// once the rewrite made its set, or an OR of `column = literal or
// parameter` on one column. NULL items match nothing and are dropped.
// `collation`: the membership's own collation (a set's), none when the
// column's decides.
struct ProbeListing {
  std::size_t column = 0;
  std::vector<Value> values;
  std::optional<Collation> collation;
  const Expr* conjunct = nullptr;  // the conjunct listed
};

// None when the conjunct is of another shape or an item is not a constant
// the planner may read (reads the statement's bound parameters).
std::optional<ProbeListing> probe_listing(const Expr& conjunct, const TableSchema& table);

// The listed values as encoded keys of an index key part over `column`
// with collation `key_collation`: normalised, ascending, distinct. None when
// a value has no exact key or the membership's collation is finer than the
// key's.
std::optional<std::vector<KeyBuffer>> probe_keys(const ProbeListing& listing, const TableColumn& column,
                                                 Collation key_collation);

// Turns the probes, the BETWEEN ranges and the ordered index walks of
// secondary indexes off (process-wide), for differential tests against the
// general road; on by default.
void set_index_roads_enabled(bool on) noexcept;
bool index_roads_enabled() noexcept;

}  // namespace orvanta::sql::plan
