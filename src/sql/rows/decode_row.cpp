// decode_row_with_virtuals and the evaluation of DEFAULT and generated columns.
#include <fmt/core.h>

#include "common/internal_error.h"
#include "sql/rows/column_map.h"
#include "sql/rows/decode_plan.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql {

namespace {

// Bounds check for writes into the row: a position outside it means that plan and row do not
// belong together, which is an internal error and not an SqlError.
Value& at(std::span<Value> row, std::size_t position) {
  if (position >= row.size()) unreachable("decode plan position outside the row");
  return row[position];
}

Result<void, SqlError> decode_key_columns(const DecodePlan& plan,
                                          std::span<const std::uint8_t> key,
                                          std::span<Value> row) {
  if (plan.requested_key_parts.empty()) return {};
  // With a single-column key the first item is the whole answer, so its consumed length is not
  // needed.
  if (plan.requested_key_parts.size() == 1 && plan.key_column_count == 1) {
    DecodedKeyValue one = ORV_TRY(decode_key_value(key));
    at(row, plan.requested_key_parts[0].position) = std::move(one.value);
    return {};
  }
  // Every item is decoded in order, as decode_key would (so a bad item fails
  // alike), each requested one straight into its row positions.
  for (const KeyPart& part : plan.requested_key_parts) {
    if (part.key_index >= plan.key_column_count) unreachable("key part outside the primary key");
  }
  // Items have no index to jump by: each one's start is known only from the consumed length of the
  // one before. For a three-column key with only index 2 requested, items 0 and 1 are still
  // decoded and their values discarded.
  for (std::size_t index = 0; index < plan.key_column_count; ++index) {
    DecodedKeyValue item = ORV_TRY(decode_key_value(key));
    key = key.subspan(item.consumed);
    // A key column is one column of the table: at most one part takes it.
    for (const KeyPart& part : plan.requested_key_parts) {
      if (part.key_index != index) continue;
      at(row, part.position) = std::move(item.value);
      // The value has been moved out, so the search must stop at the first part that takes it.
      break;
    }
  }
  return {};
}

// Columns added after the row was written: the row's slot count is short.
Result<void, SqlError> fill_defaults(const DecodePlan& plan, std::span<const std::uint8_t> value,
                                     std::span<Value> row, const ColumnEvalContext& ctx) {
  if (plan.requested_defaults.empty()) return {};
  const std::size_t stored_slots = row_slot_count(value);
  for (const DefaultFill& fill : plan.requested_defaults) {
    // A slot below the stored count was written with the row and is kept, even if it holds NULL.
    // For a row of 3 slots, a default for slot 2 is skipped and one for slot 3 is evaluated.
    if (fill.slot < stored_slots) continue;
    at(row, fill.position) = ORV_TRY(eval_generated_column(
        fill.expr, fill.data_type, fill.nullable, fill.column_name, plan.strict, ctx));
  }
  return {};
}

// Each result is stored in the row before the next column is evaluated, so a later VIRTUAL column
// can read an earlier one. The plan's name_map must be set even when all the shapes are fast,
// because it is dereferenced for each column.
Result<void, SqlError> compute_virtuals(const DecodePlan& plan, std::span<Value> row,
                                        const ColumnEvalContext& ctx) {
  for (const VirtualColumnPlan& column : plan.virtual_columns) {
    Value v = ORV_TRY(eval_column_expr(column.shape, column.expr, row, *plan.name_map, ctx));
    // NULL is handled before coercion, so a NOT NULL column fails with a message that names its
    // position and a nullable one skips the cast.
    if (v.is_null()) {
      if (!column.nullable) {
        return std::unexpected(invalid_value(fmt::format(
            "VIRTUAL generated column at position {} produced NULL but is NOT NULL",
            column.position)));
      }
      at(row, column.position) = Value();
      continue;
    }
    at(row, column.position) =
        ORV_TRY(coerce_to_column_type(std::move(v), column.data_type, plan.strict));
  }
  return {};
}

const Value& read(std::span<const Value> row, std::size_t position) {
  if (position >= row.size()) unreachable("fast shape column outside the row");
  return row[position];
}

// The fast arithmetic, or none when a named column does not hold an INTEGER.
std::optional<Result<Value, SqlError>> try_fast_shape(const FastShape& shape,
                                                      std::span<const Value> row) {
  // No value means "ask the evaluator", while an error inside the result is final. With factor 2
  // and offset 1, an INTEGER 5 gives 11, and a NULL or a value of another type returns nullopt.
  if (const auto* s = std::get_if<FastShape::ScaledColumn>(&shape.form)) {
    const Value& v = read(row, s->column);
    if (!v.is(TypeTag::Integer)) return std::nullopt;
    std::int64_t product = 0, sum = 0;
    // The product is checked by itself, so an overflow there fails even if the offset would bring
    // the sum back into range. The builtins also avoid signed overflow, which is undefined in C++.
    if (__builtin_mul_overflow(v.as_integer(), s->factor, &product) ||
        __builtin_add_overflow(product, s->offset, &sum)) {
      return std::unexpected(SqlError(SqlError::IntegerOverflow{}));
    }
    return Value::integer(sum);
  }
  if (const auto* s = std::get_if<FastShape::ColumnSum>(&shape.form)) {
    const Value& a = read(row, s->first);
    const Value& b = read(row, s->second);
    if (!a.is(TypeTag::Integer) || !b.is(TypeTag::Integer)) return std::nullopt;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a.as_integer(), b.as_integer(), &sum)) {
      return std::unexpected(SqlError(SqlError::IntegerOverflow{}));
    }
    return Value::integer(sum);
  }
  return std::nullopt;
}

}  // namespace

// The order of the steps matters: key columns, stored slots and defaults must all be in place
// before the VIRTUAL expressions read them. An error stops at once, and the caller's row may then
// be partly filled.
Result<void, SqlError> decode_row_with_virtuals(const DecodePlan& plan,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> value,
                                                std::span<Value> row,
                                                const ColumnEvalContext& ctx) {
  if (row.size() != plan.column_count) unreachable("row width differs from its decode plan");
  ORV_CHECK(decode_key_columns(plan, key, row));
  if (!plan.wanted_slots.empty()) {
    ORV_CHECK(decode_row_value(value, plan.wanted_slots, plan.wanted_targets, row));
  }
  // Runs even when wanted_slots is empty, and returns at once if no requested column has a
  // DEFAULT.
  ORV_CHECK(fill_defaults(plan, value, row, ctx));
  return compute_virtuals(plan, row, ctx);
}

Result<Value, SqlError> eval_generated_column(const ExprPtr& expr, DataType type, bool nullable,
                                              std::string_view column_name, bool strict,
                                              const ColumnEvalContext& ctx) {
  if (!expr) unreachable("generated column without an expression");
  // The null scope means that the expression sees no columns.
  Value v = ORV_TRY(ctx.exprs.eval(*expr, nullptr, ctx.cancel));
  v = ORV_TRY(coerce_to_column_type(std::move(v), type, strict));
  // Tested after the evaluation and before the NOT NULL check, so a cancelled statement reports
  // the cancellation and not a constraint violation. The NULL test looks at the coerced value, the
  // one that would be stored.
  if (is_cancelled(ctx.cancel)) return std::unexpected(cancelled_error());
  if (v.is_null() && !nullable) {
    return std::unexpected(SqlError::NotNullViolation{std::string(column_name)});
  }
  return v;
}

Result<Value, SqlError> eval_column_expr(const FastShape& shape, const ExprPtr& expr,
                                         std::span<const Value> row, const ColumnMap& names,
                                         const ColumnEvalContext& ctx) {
  // An overflow from the fast path is returned here too and is not retried in the evaluator. The
  // result is not yet coerced to the column's type; compute_virtuals does that.
  if (auto fast = try_fast_shape(shape, row)) return std::move(*fast);
  if (!expr) unreachable("VIRTUAL column without an expression");
  const RowScope scope{names, row};
  return ctx.exprs.eval(*expr, &scope, ctx.cancel);
}

}  // namespace orvanta::sql
