// The WITH list of a query: every item materialised once, in list order,
// before the main body runs, and bound by name in a CteMap that hides tables
// of the same name for the rest of the statement.
//
// Layer: sql/select. A recursive item (WITH RECURSIVE and a body naming
// itself) is its UNION [ALL] anchor followed by rounds of the recursive term
// over the rows the previous round added, at most kMaxCteRecursion runs of the
// term. A term that only filters and projects the item itself is evaluated
// directly over the added rows; one that joins the item with a stored table
// on a key an index serves probes the table with those rows while they are
// few (cte_index_walk.h); any other term runs as a query with the item bound
// to those rows. Data-modifying bodies answer "unsupported: ..."; the
// cancel flag and the transaction's token are tested before each item, each
// round and every 256th row of the direct loop.
//
// Rounds stop early where the statement reads the item through a reader that
// streams its rows with a LIMIT (cte_stop_rule.h): once the rows produced so
// far give the reader LIMIT + OFFSET rows, no further round runs, so an error
// only a later round would raise is not met. A reader that takes the item's
// rows one for one gets the first LIMIT + OFFSET rows of the production
// order; one whose conditions draw volatile values is answered with the rows
// its counting runs drew, held in the returned map under
// reader_answer_key. Otherwise the bytes an item holds are bounded: its rows,
// its UNION set, and while a round runs the copy it reads and the rows it
// makes; past the bound the statement fails, naming the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "sql/select/named_relation.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {
struct QueryBody;
struct SelectQuery;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

inline constexpr std::uint64_t kMaxCteRecursion = 10000;

// The bound on what a recursive item holds, estimated in bytes as the heap
// holds them (row slots, value blocks, payloads, the UNION set, a round's
// copies). Process-wide; tests lower it and put kDefaultCteRowBytes back.
inline constexpr std::uint64_t kDefaultCteRowBytes = std::uint64_t{1} << 30;
void set_recursive_cte_row_bytes(std::uint64_t bytes) noexcept;
std::uint64_t recursive_cte_row_bytes() noexcept;

// `outer` copied (relations shared) with one entry added or replaced per item
// of `query.ctes`; the first error drops everything built so far.
Result<CteMap, SqlError> evaluate_ctes(const SelectEnv& env, const frontend::SelectQuery& query,
                                       const CteMap& outer);

// Whether some SELECT of `body`, through both sides of every set operation,
// names `name` (ASCII case ignored) as its FROM table or a joined table.
// Subqueries, derived tables and data-modifying bodies are not looked into.
bool references_name(const frontend::QueryBody& body, std::string_view name);

}  // namespace orvanta::sql::select
