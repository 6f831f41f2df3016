// hash_join: joins the rows produced so far for a FROM clause (the left input)
// with the rows of the next FROM item (the right input), for the five join
// kinds INNER, CROSS, LEFT, RIGHT and FULL.
//
// Layer: sql/select. The column equalities between the two sides in the ON
// condition (and, for INNER and CROSS joins, in the WHERE clause) become the
// keys of a JoinKeyTable over the right rows; each left row probes it and its
// candidates are confirmed by SQL equality on every key, or by the whole ON
// condition when it holds more than the keys. Without keys every right row is
// a candidate: the same driver runs a nested loop. One INTEGER key takes an
// integer-keyed path (an ordered merge when the left rows are known to ascend
// strictly on the key).
//
// Output order, on every path: the left rows in input order, each followed by
// its matches in ascending right order (an unmatched left row of LEFT or FULL
// in its place, padded with NULLs); then, for RIGHT and FULL, the unmatched
// right rows in right order with NULL left columns. A condition holds when it
// is BOOLEAN true, a non-zero INTEGER or any non-NULL value of another type.
// A tripped cancel flag ends the join with "the operation was cancelled" and
// no partial rows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/rows/column_map.h"
#include "sql/frontend/query.h"
#include "sql/select/join/join_key_table.h"
#include "sql/select/select_context.h"
#include "sql/value/sql_error.h"
#include "sql/value/step_poll.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// The key pairs of an ON condition over the joined scope: every AND-conjunct
// `x = y` whose operands are column references that `scope` resolves to one
// column each, one on either side of `left_width`. keys_only: every conjunct
// became a pair, or there is no condition. The collation of a pair is the one
// the `=` operator would use.
JoinKeySpec extract_join_key_pairs(const Expr* on, const ColumnMap& scope, std::size_t left_width);

// Adds the WHERE conjuncts `x = y` between a left column and a right column
// (right positions below left_width + right_width) as further pairs; keys_only
// is left as it is. The WHERE is still applied afterwards: for INNER and CROSS
// joins this only skips pairs of rows it would drop. `scope` is the map the
// WHERE clause is evaluated with.
void add_where_key_pairs(JoinKeySpec& spec, const Expr& where, const ColumnMap& scope, std::size_t left_width,
                         std::size_t right_width);

struct JoinInput {
  frontend::JoinType kind = frontend::JoinType::Inner;
  const Expr* on = nullptr;          // the ON condition, or null
  const ColumnMap* scope = nullptr;  // over the joined scope (left columns, then right)
  std::size_t left_width = 0;
  std::size_t right_width = 0;
  // A left column on which the left rows ascend strictly (no two equal).
  std::optional<std::size_t> left_key_order;
  const JoinKeySpec* keys = nullptr;
  // Room reserved in each output row, so that later joins append in place;
  // 0: the output width.
  std::size_t row_capacity = 0;
  SelectContext context;  // cancel flag, resolver and settings for the ON condition
};

// Consumes the left rows; the right rows are only read.
Result<std::vector<Row>, SqlError> hash_join(std::vector<Row> left, std::span<const Row> right,
                                             const JoinInput& input);

// The index of the right rows by their INTEGER key in column `column` (NULL
// keys left out), for joins that probe the same right rows many times; none
// when a key there is of another type.
Result<std::optional<KeyIndex>, SqlError> build_int_key_index(std::span<const Row> right, std::size_t column,
                                                             StepPoll& poll);

// hash_join's integer-keyed path over an index built by build_int_key_index
// on `right`, with the same output; none (the left rows left untouched) when
// the join is not one key pair alone or a left key is neither NULL nor
// INTEGER.
Result<std::optional<std::vector<Row>>, SqlError> probe_int_key_map(std::vector<Row>& left,
                                                                    std::span<const Row> right,
                                                                    const JoinInput& input, const KeyIndex& index,
                                                                    StepPoll& poll);

}  // namespace orvanta::sql::select
