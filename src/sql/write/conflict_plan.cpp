/*
 * Turns an ON CONFLICT clause into a plan using nothing but the schema. resolve_conflict_target
 * picks the arbiter first, either by index name or by comparing column positions with the primary
 * key and then the unique indexes, and resolves the DO UPDATE assignments after that. Without a
 * condition it also tries to reduce the assignments to integer increments. One assignment that
 * does not fit drops the whole attempt, and the plan carries the resolved assignments in either
 * case.
 */
#include "sql/write/conflict_plan.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/statement.h"
#include "sql/write/insert_assembly.h"

namespace orvanta::sql::write {

namespace {

using frontend::ConflictAction;
using frontend::ConflictTarget;

Result<ConflictArbiter, SqlError> constraint_arbiter(const TableSchema& schema, const std::string& name) {
  for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
    const IndexSchema& index = schema.indexes[i];
    if (!eq_ignore_ascii_case(index.name, name)) continue;
    // The first index with this name settles the matter: if it is not unique the clause fails
    // here, and later indexes are not tried.
    if (!index.unique) {
      return std::unexpected(SqlError::Plan{fmt::format("ON CONFLICT ON CONSTRAINT '{}' requires a unique index", name)});
    }
    return ConflictArbiter{ConflictArbiter::Kind::UniqueIndex, i};
  }
  return std::unexpected(SqlError::Plan{fmt::format(
      "unknown constraint '{}'; primary keys cannot be referenced by name, use ON CONFLICT (col_list)", name)});
}

// The positions of an index's plain-column key parts; expression parts give none.
std::vector<std::uint16_t> index_column_positions(const IndexSchema& index) {
  std::vector<std::uint16_t> out;
  for (const IndexKey& part : index.columns) {
    if (const IndexKey::Column* c = part.column()) out.push_back(static_cast<std::uint16_t>(c->position));
  }
  return out;
}

// Columns are compared by position, so the order in the clause does not matter. A repeated column
// is kept, so (a, a) does not match a key on a alone.
Result<ConflictArbiter, SqlError> columns_arbiter(const TableSchema& schema, const std::vector<std::string>& names) {
  std::vector<std::uint16_t> target;
  target.reserve(names.size());
  for (const std::string& name : names) {
    const TableColumn* column = find_column(schema, name);
    if (column == nullptr) return std::unexpected(SqlError::ColumnNotFound{name});
    target.push_back(static_cast<std::uint16_t>(column->position));
  }
  std::vector<std::uint16_t> key;
  for (std::size_t p : schema.primary_key_positions()) key.push_back(static_cast<std::uint16_t>(p));
  // The primary key is tried first and wins over a unique index on the same columns; among indexes
  // the earliest in the schema wins.
  if (same_column_set(target, key)) return ConflictArbiter{ConflictArbiter::Kind::PrimaryKey, 0};
  for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
    const IndexSchema& index = schema.indexes[i];
    if (index.unique && same_column_set(target, index_column_positions(index))) {
      return ConflictArbiter{ConflictArbiter::Kind::UniqueIndex, i};
    }
  }
  return std::unexpected(SqlError::Plan{"ON CONFLICT target does not match any unique constraint"});
}

// `column + literal` or `column - literal`, the column being the assigned one.
std::optional<ConflictIncrement> increment_of(const TableSchema& schema, const std::string& name,
                                              const ResolvedAssignment& a) {
  const auto* op = a.expr->as<Expr::BinaryOp>();
  if (op == nullptr) return std::nullopt;
  if (op->op != frontend::BinaryOperator::Add && op->op != frontend::BinaryOperator::Sub) return std::nullopt;
  // Only the column on the left and an INTEGER literal on the right qualify: n + 5 is taken, 5 + n
  // is not.
  const auto* column = op->left->as<Expr::Column>();
  const auto* literal = op->right->as<Expr::Literal>();
  if (column == nullptr || literal == nullptr || !literal->value.is(TypeTag::Integer)) return std::nullopt;
  // SET a = b + 1 reads a different column, so it is no in-place change of a.
  if (!eq_ignore_ascii_case(column->name, name)) return std::nullopt;
  const std::optional<std::uint16_t> slot = schema.slot_of(a.position);
  if (!slot) return std::nullopt;
  // The operator is kept as a flag and the amount as written: n - 5 becomes subtract = true,
  // amount = 5.
  return ConflictIncrement{op->op == frontend::BinaryOperator::Sub, literal->value.as_integer(), a.position, *slot};
}

}  // namespace

std::optional<std::vector<ConflictIncrement>> plan_conflict_increments(const TableSchema& schema,
                                                                      const frontend::OnConflictClause& clause,
                                                                      std::span<const ResolvedAssignment> assignments) {
  // An increment changes just the stored cell, so a table where the change could touch an index
  // entry or need a constraint check is ruled out.
  if (!schema.indexes.empty() || !schema.foreign_keys.empty() || !schema.check_constraints.empty()) {
    return std::nullopt;
  }
  for (const TableColumn& c : schema.columns) {
    if (c.generated_kind || c.check_expr != nullptr) return std::nullopt;
  }
  // std::get throws for DO NOTHING, so call this only with a DO UPDATE clause;
  // resolve_conflict_target returns before this point otherwise.
  const auto& update = std::get<ConflictAction::DoUpdate>(clause.action.action);
  std::vector<ConflictIncrement> out;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const ResolvedAssignment& a = assignments[i];
    const TableColumn& column = schema.columns[a.position];
    // Changing a key column would change the row's key, which patching a cell cannot do.
    if (schema.key_index_of(a.position) || column.data_type.tag() != TypeTag::Integer || a.expr == nullptr) {
      return std::nullopt;
    }
    for (std::size_t j = 0; j < i; ++j) {
      // For SET n = n + 1, n = n + 2 the last assignment wins and adds 2, whereas applying both
      // increments would add 3.
      if (assignments[j].position == a.position) return std::nullopt;
    }
    // Pairs the written name with the resolved assignment by index, so both lists must have the
    // same order and length.
    std::optional<ConflictIncrement> inc = increment_of(schema, update.assignments[i].first, a);
    if (!inc) return std::nullopt;
    out.push_back(*inc);
  }
  return out;
}

// Takes its lists by value because it sorts them; the callers' order is untouched.
bool same_column_set(std::vector<std::uint16_t> a, std::vector<std::uint16_t> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

Result<ConflictPlan, SqlError> resolve_conflict_target(const frontend::OnConflictClause& clause,
                                                       const TableSchema& schema) {
  ConflictPlan plan;
  const auto* update = std::get_if<ConflictAction::DoUpdate>(&clause.action.action);
  plan.do_update = update != nullptr;
  if (!clause.target) {
    if (plan.do_update) return std::unexpected(SqlError::Plan{"ON CONFLICT without target requires DO NOTHING"});
    // DO NOTHING without a target leaves the arbiter empty.
    return plan;
  }
  if (const auto* named = std::get_if<ConflictTarget::Constraint>(&clause.target->target)) {
    plan.arbiter = ORV_TRY(constraint_arbiter(schema, named->name));
  } else {
    plan.arbiter = ORV_TRY(columns_arbiter(schema, std::get<ConflictTarget::Columns>(clause.target->target).names));
  }
  if (!update) return plan;
  plan.assignments = ORV_TRY(resolve_assignments(schema, update->assignments));
  plan.updated_columns.reserve(update->assignments.size());
  for (const auto& [name, value] : update->assignments) plan.updated_columns.push_back(name);
  if (update->where_clause) {
    // Points into the clause rather than copying the expression.
    plan.where_clause = &*update->where_clause;
  } else {
    // Tried only without a condition, since a condition has to be evaluated on the existing row.
    plan.increments = plan_conflict_increments(schema, clause, plan.assignments);
  }
  return plan;
}

}  // namespace orvanta::sql::write
