#include "sql/write/insert_assembly.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/expr.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/value/value_cast.h"
#include "sql/write/statement_context.h"

namespace orvanta::sql::write {

namespace {

Result<Value, SqlError> eval_over(const Expr& expr, const ColumnMap* columns,
                                  std::span<const Value> row, std::span<const Value> params) {
  eval::EvalScope scope;
  scope.columns = columns;
  scope.row = row;
  scope.params = params;
  return eval::eval_expr_in_context(expr, eval::EvalEnv{scope});
}

bool check_fails(const Value& v) {
  return (v.is(TypeTag::Boolean) && !v.as_boolean()) || (v.is(TypeTag::Integer) && v.as_integer() == 0);
}

}  // namespace

const TableColumn* find_column(const TableSchema& schema, std::string_view name) {
  for (const TableColumn& c : schema.columns) {
    if (c.name.size() == name.size() && eq_ignore_ascii_case(c.name, name)) return &c;
  }
  return nullptr;
}

Result<void, SqlError> map_target_columns(const TableSchema& schema,
                                          std::span<const std::string> columns,
                                          std::vector<std::uint64_t>& positions) {
  positions.clear();
  if (columns.empty()) {
    for (const TableColumn& c : schema.columns) positions.push_back(c.position);
  } else {
    for (const std::string& name : columns) {
      const TableColumn* found = find_column(schema, name);
      if (found == nullptr) return std::unexpected(SqlError::ColumnNotFound{name});
      positions.push_back(found->position);
    }
  }
  for (std::uint64_t p : positions) {
    if (schema.columns[p].generated_kind) {
      return std::unexpected(SqlError::CannotInsertIntoGeneratedColumn{schema.columns[p].name});
    }
  }
  return {};
}

std::vector<std::size_t> collect_default_columns(const TableSchema& schema,
                                                 std::span<const std::uint64_t> positions) {
  const bool any_default = std::any_of(schema.columns.begin(), schema.columns.end(),
                                       [](const TableColumn& c) { return c.default_expr != nullptr; });
  if (!any_default) return {};
  std::vector<bool> targeted(schema.columns.size(), false);
  for (std::uint64_t p : positions) targeted[p] = true;
  std::vector<std::size_t> out;
  for (const TableColumn& c : schema.columns) {
    if (c.default_expr && !targeted[c.position]) out.push_back(c.position);
  }
  return out;
}

bool has_single_integer_key(const TableSchema& schema) {
  const auto& pk = schema.primary_key_positions();
  return pk.size() == 1 && schema.columns[pk[0]].data_type.tag() == TypeTag::Integer;
}

Result<Value, SqlError> eval_source_value(const Expr& expr, std::span<const Value> params) {
  if (const auto* lit = expr.as<Expr::Literal>()) return lit->value;
  if (const auto* p = expr.as<Expr::Parameter>()) {
    if (p->index == 0 || p->index > params.size()) {
      return std::unexpected(SqlError::Parse{fmt::format("unbound parameter ${}", p->index)});
    }
    return params[p->index - 1];
  }
  return eval_over(expr, nullptr, {}, params);
}

Result<void, SqlError> store_converted(const TableSchema& schema, std::size_t position, Value v,
                                       std::vector<Value>& row) {
  if (v.is_null()) {
    row[position] = Value();
    return {};
  }
  const TableColumn& c = schema.columns[position];
  if (v.data_type() == c.data_type) {
    row[position] = std::move(v);
    return {};
  }
  row[position] = ORV_TRY(coerce_to_column_type(std::move(v), c.data_type, schema.strict, c.name));
  return {};
}

Result<void, SqlError> fill_defaults_and_generated(const TableSchema& schema, const InsertPlan& plan,
                                                   std::span<const Value> params,
                                                   std::vector<Value>& row) {
  for (std::size_t p : plan.default_columns) {
    Value v = ORV_TRY(eval_over(*schema.columns[p].default_expr, nullptr, {}, params));
    ORV_CHECK(store_converted(schema, p, std::move(v), row));
  }
  if (!plan.generated.empty()) {
    const ColumnMap& columns = schema.column_map();
    for (const GeneratedEntry& g : plan.generated) {
      Value v = ORV_TRY(eval_over(*g.expr, &columns, row, params));
      ORV_CHECK(store_converted(schema, g.position, std::move(v), row));
    }
  }
  return {};
}

Result<void, SqlError> check_not_null(const TableSchema& schema, std::span<const Value> row) {
  for (const TableColumn& c : schema.columns) {
    if (!c.nullable && row[c.position].is_null()) {
      return std::unexpected(SqlError::NotNullViolation{c.name});
    }
  }
  return {};
}

Result<void, SqlError> check_constraints(const TableSchema& schema, std::span<const Value> row,
                                         std::span<const Value> params) {
  const ColumnMap& columns = schema.column_map();
  for (const TableColumn& c : schema.columns) {
    if (!c.check_expr) continue;
    const Value v = ORV_TRY(eval_over(*c.check_expr, &columns, row, params));
    if (check_fails(v)) return std::unexpected(SqlError::CheckViolation{c.check_name ? *c.check_name : c.name});
  }
  for (const TableCheckConstraint& check : schema.check_constraints) {
    if (!check.expr) continue;
    const Value v = ORV_TRY(eval_over(*check.expr, &columns, row, params));
    if (check_fails(v)) return std::unexpected(SqlError::CheckViolation{check.name ? *check.name : check.sql});
  }
  return {};
}

Result<void, SqlError> split_and_encode(const TableSchema& schema, const InsertPlan& plan,
                                        StatementContext& ctx) {
  const auto& pk = schema.primary_key_positions();
  ctx.keys.resize(pk.size());
  ctx.key_buffer.clear();
  for (std::size_t k = 0; k < pk.size(); ++k) {
    ctx.keys[k] = std::move(ctx.row[pk[k]]);
    ctx.row[pk[k]] = Value();
  }
  if (plan.single_integer_key && ctx.keys[0].is(TypeTag::Integer)) {
    encode_key_integer(static_cast<std::uint8_t>(storage_code_of(TypeTag::Integer)), ctx.keys[0].as_integer(), ctx.key_buffer);
  } else {
    for (const Value& v : ctx.keys) ORV_CHECK(encode_key_value(v, ctx.key_buffer));
  }
  ctx.slots.resize(schema.physical_slot_count());
  for (Value& v : ctx.slots) v = Value();
  const auto& positions = schema.non_key_positions();
  const auto& slot_of = schema.non_key_physical_positions();
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (schema.columns[positions[k]].generated_kind == GeneratedKind::Virtual) continue;
    ctx.slots[slot_of[k]] = std::move(ctx.row[positions[k]]);
  }
  if (ctx.slots.size() > kMaxRowSlots) {
    return std::unexpected(invalid_value(fmt::format("encoded row exceeds {} physical columns", kMaxRowSlots)));
  }
  return encode_row(ctx.slots, ctx.row_buffer);
}

void restore_full_row(const TableSchema& schema, StatementContext& ctx) {
  const auto& pk = schema.primary_key_positions();
  for (std::size_t k = 0; k < pk.size(); ++k) ctx.row[pk[k]] = ctx.keys[k];
  const auto& positions = schema.non_key_positions();
  const auto& slot_of = schema.non_key_physical_positions();
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (schema.columns[positions[k]].generated_kind == GeneratedKind::Virtual) continue;
    ctx.row[positions[k]] = std::move(ctx.slots[slot_of[k]]);
  }
}

Result<void, SqlError> compute_after_write_columns(const TableSchema& schema, const InsertPlan& plan,
                                                   std::span<const Value> params,
                                                   std::vector<Value>& row) {
  if (plan.virtuals.after_write.empty()) return {};
  const ColumnMap& columns = schema.column_map();
  for (std::size_t p : plan.virtuals.after_write) {
    Value v = ORV_TRY(eval_over(*schema.columns[p].generated_expr, &columns, row, params));
    ORV_CHECK(store_converted(schema, p, std::move(v), row));
  }
  return {};
}

}  // namespace orvanta::sql::write
