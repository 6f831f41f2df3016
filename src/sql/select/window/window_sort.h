// The window sort: row indexes put in window key order, stably.
//
// Layer: sql/select. Rows compare key by key by the ORDER BY rule (NULL
// placement by the key's effective NULLS FIRST/LAST, TEXT under the key's
// collation, anything else by Value::cmp, DESC inverting non-NULL results);
// rows equal on every key keep their input order. The cancel flag is polled
// every 256 comparisons; a tripped flag is the cancel error.
//
// The keys are copied next to the row indexes that the merge sort moves, so
// the merges read memory in order instead of reaching into the rows at
// random: when every key of every row is an INTEGER or NULL (and there are at
// most three keys) into fixed-size entries, otherwise into a key matrix. The
// comparison is the same either way, so the order is exactly the general
// one. INTEGER keys that arrive in order already are not sorted at all.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql::select {

class RowValues;

// Sorts `permutation` (row indexes of `keys`) by the keys' rows. The
// INTEGER shortcut also cuts the sorted rows where one of the first
// `partition_keys` keys changes and returns those [start, end) ranges; the
// general sort returns none.
Result<std::optional<std::vector<std::pair<std::size_t, std::size_t>>>, SqlError> sort_window_rows(
    std::vector<std::size_t>& permutation, const RowValues& keys, std::span<const sql::OrderByItem> items,
    std::span<const std::optional<Collation>> collations, std::size_t partition_keys, const CancelFlag* cancel);

}  // namespace orvanta::sql::select
