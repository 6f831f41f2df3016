// DISTINCT over output rows.
#include "sql/select/distinct.h"

#include <algorithm>

#include "sql/rows/column_map.h"
#include "sql/eval/collation.h"
#include "sql/frontend/query.h"
#include "sql/rows/table_schema.h"
#include "sql/select/distinct_step.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/row_set.h"
#include "sql/select/row_set_cancel.h"

namespace orvanta::sql::select {

// Gives one collation per output column, not per item: `SELECT a, *` over 3 source columns yields
// 4. Where no collation is known, Binary stands in.
std::vector<Collation> select_list_collations(std::span<const frontend::SelectItem> items,
                                              const ColumnMap& source) {
  std::vector<Collation> out;
  for (const frontend::SelectItem& item : items) {
    if (const auto* e = item.expression()) {
      out.push_back(eval::expr_collation(e->expr, source).value_or(Collation::Binary));
      continue;
    }
    for (std::uint8_t c : source.collations()) out.push_back(collation_from_byte(c).value_or(Collation::Binary));
  }
  return out;
}

// Works batch by batch: the caller keeps `set` and `counter` between calls, so a row seen in an
// earlier batch is dropped too. `counter` numbers the input rows across batches, duplicates
// included, and indexes `keys_in`: after a batch of 4, the second row of the next uses key 5.
void distinct_rows(std::vector<Row>& rows, RowSet& set, std::vector<Row>* keys_in,
                   std::vector<Row>* keys_out, std::uint64_t& counter) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i, ++counter) {
    if (!set.insert(rows[i])) continue;
    // Skips moving a row onto itself while nothing has been dropped yet.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
    if (keys_in != nullptr && keys_out != nullptr && counter < keys_in->size()) {
      keys_out->push_back(std::move((*keys_in)[counter]));
    }
  }
  rows.resize(kept);
}

// Keeps the first of equal rows, in order, and compacts `keys` in step so that key i still belongs
// to row i.
Result<void, SqlError> distinct_rows_cancellable(std::vector<Row>& rows, std::vector<Row>* keys,
                                                 std::span<const Collation> collations,
                                                 const CancelFlag* cancel) {
  RowSet set(std::vector<Collation>(collations.begin(), collations.end()), std::min<std::size_t>(rows.size(), 1024));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto polled = poll_cancel(cancel, i); !polled) {
      // Compaction has left moved-from rows behind, so both lists are emptied rather than returned
      // half done.
      rows.clear();
      if (keys != nullptr) keys->clear();
      return polled;
    }
    if (!set.insert(rows[i])) continue;
    if (kept != i) {
      rows[kept] = std::move(rows[i]);
      if (keys != nullptr && i < keys->size()) (*keys)[kept] = std::move((*keys)[i]);
    }
    ++kept;
  }
  rows.resize(kept);
  // Only shrinks: a key list shorter than the rows is not padded.
  if (keys != nullptr && keys->size() > kept) keys->resize(kept);
  // Catches a cancel raised after the loop's last poll.
  if (is_cancelled(cancel)) {
    rows.clear();
    if (keys != nullptr) keys->clear();
    return std::unexpected(cancelled_error());
  }
  return {};
}

// Rows are compared under the output columns' own collations, taken in column order.
Result<void, SqlError> keep_distinct_rows(std::vector<Row>& rows, SortKeys* keys,
                                          std::span<const TableColumn> output_columns,
                                          const PipelineInput& input) {
  std::vector<Collation> collations;
  collations.reserve(output_columns.size());
  for (const TableColumn& c : output_columns) collations.push_back(c.collation);
  return distinct_rows_cancellable(rows, keys, collations, input.context.cancel);
}

}  // namespace orvanta::sql::select
