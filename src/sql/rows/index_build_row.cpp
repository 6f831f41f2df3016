#include "sql/rows/index_build_row.h"

#include "common/internal_error.h"
#include "sql/rows/index_key.h"

namespace orvanta::sql {

namespace {

void fill_primary_key(const IndexBuildPlan& plan, const Row& row, std::vector<Value>& out) {
  out.clear();
  for (std::size_t p : plan.primary_key) {
    if (p >= row.size()) unreachable("primary-key position outside the row");
    out.push_back(row[p]);
  }
}

}  // namespace

Result<void, SqlError> decode_entry_columns(const DecodePlan& plan,
                                            std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> value, Row& row,
                                            const ColumnEvalContext& ctx) {
  if (row.size() != plan.column_count) {
    row.clear();
    row.resize(plan.column_count);
  } else {
    for (std::size_t p : plan.requested_positions) row[p] = Value();
  }
  return decode_row_with_virtuals(plan, key, value, row, ctx);
}

Result<void, SqlError> collect_index_entries(const IndexBuildPlan& plan,
                                             std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> value, Row& row,
                                             std::vector<Value>& primary_key,
                                             KeyValueBatch& batch, const ExprServices& exprs) {
  if (is_cancelled(plan.cancel)) return std::unexpected(cancelled_error());
  const ColumnEvalContext ctx{exprs, plan.cancel};
  // Scopes are taken after decoding: decoding may resize the buffer.
  if (plan.predicate_plan) {
    ORV_CHECK(decode_entry_columns(*plan.predicate_plan, key, value, row, ctx));
    const RowScope scope{plan.table->column_map(), row};
    if (!ORV_TRY(eval_index_predicate(*plan.index, scope, ctx))) return {};
  }
  ORV_CHECK(decode_entry_columns(plan.row_plan, key, value, row, ctx));
  const RowScope scope{plan.table->column_map(), row};
  fill_primary_key(plan, row, primary_key);

  if (auto* ordered = std::get_if<KeyValueBatch::Ordered>(&batch.form)) {
    ORV_CHECK(index_key_from_columns(*plan.index, scope, primary_key, ctx, ordered->key));
    const KeyBuffer entry_value = ORV_TRY(index_key_values(*plan.index, row, primary_key));
    ordered->entries.append(ordered->key, entry_value);
    return {};
  }
  auto& inverted = std::get<KeyValueBatch::Inverted>(batch.form);
  if (inverted.target.column >= row.size()) unreachable("inverted column outside the row");
  Value& column = row[inverted.target.column];
  if (column.is_null()) return {};
  inverted.entries.emplace_back(ORV_TRY(encode_key_values(primary_key)), std::move(column));
  return {};
}

}  // namespace orvanta::sql
