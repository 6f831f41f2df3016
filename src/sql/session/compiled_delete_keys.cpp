#include "sql/session/compiled_delete_keys.h"

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/plan/access_path.h"
#include "sql/plan/cacheability.h"
#include "sql/plan/entry_source.h"
#include "sql/session/compiled_compound.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
// Named so that unity batches keep these helpers apart from their neighbours'.
namespace delete_keys {

// The position in `pk` of the key column `e` names, unqualified.
std::optional<std::size_t> key_slot(const Expr& e, const TableSchema& schema) {
  const auto* column = e.as<Expr::Column>();
  if (column == nullptr) return std::nullopt;
  const auto& pk = schema.primary_key_positions();
  for (const TableColumn& c : schema.columns) {
    if (!eq_ignore_ascii_case(c.name, column->name)) continue;
    const auto found = std::find(pk.begin(), pk.end(), c.position);
    if (found == pk.end()) return std::nullopt;
    return static_cast<std::size_t>(found - pk.begin());
  }
  return std::nullopt;
}

// A key column whose encoded bytes decide `=`.
bool byte_wise_column(const TableColumn& c) {
  switch (c.data_type.tag()) {
    case TypeTag::Integer:
    case TypeTag::Real:
    case TypeTag::Blob:
    case TypeTag::Boolean: return true;
    case TypeTag::Text: return c.collation == Collation::Binary;
    default: return false;
  }
}

// Columns, literals, parameters and operators: nothing whose value could
// change between two runs of the same statement. Depth-limited.
bool pure_expr(const Expr& e, int depth = 0) {
  if (depth > 32) return false;
  if (e.is<Expr::Literal>() || e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>() || e.is<Expr::Parameter>()) {
    return true;
  }
  if (const auto* op = e.as<Expr::BinaryOp>()) return pure_expr(*op->left, depth + 1) && pure_expr(*op->right, depth + 1);
  if (const auto* op = e.as<Expr::UnaryOp>()) return pure_expr(*op->expr, depth + 1);
  if (const auto* test = e.as<Expr::IsNull>()) return pure_expr(*test->expr, depth + 1);
  if (const auto* test = e.as<Expr::IsNotNull>()) return pure_expr(*test->expr, depth + 1);
  return false;
}

// The inner table's column the select list names alone, or null.
const TableColumn* selected_column(const frontend::SelectStmt& select, const TableSchema& inner) {
  if (select.columns.size() != 1) return nullptr;
  const frontend::SelectItem::Expression* item = select.columns[0].expression();
  if (item == nullptr) return nullptr;
  std::string_view name;
  if (const auto* c = item->expr.as<Expr::Column>()) name = c->name;
  if (const auto* c = item->expr.as<Expr::QualifiedColumn>()) name = c->column;
  if (name.empty()) return nullptr;
  for (const TableColumn& c : inner.columns) {
    if (eq_ignore_ascii_case(c.name, name)) return &c;
  }
  return nullptr;
}

// `value` as the key column's value when `column = value` holds for exactly
// the rows whose key bytes are those of the result; none otherwise (NULL
// among them).
std::optional<Value> exact_key_value(const DataType& type, const Value& value) {
  if (value.is_null()) return std::nullopt;
  std::optional<plan::KeyBound> bound = plan::bound_literal(type, frontend::BinaryOperator::Eq, value);
  if (!bound || bound->op != frontend::BinaryOperator::Eq || !plan::key_equality_is_exact(bound->value)) {
    return std::nullopt;
  }
  return std::move(bound->value);
}

}  // namespace delete_keys

std::optional<SubqueryKeyProgram> SubqueryKeyProgram::plan(const catalog::Catalog& catalog, const TableSchema& target,
                                                           const Expr& where) {
  using namespace delete_keys;
  const auto& pk = target.primary_key_positions();
  if (pk.empty()) return std::nullopt;
  SubqueryKeyProgram program;
  program.parts_.resize(pk.size());
  std::vector<bool> named(pk.size(), false);
  const frontend::SelectStmt* subquery = nullptr;
  for (const Expr* conjunct : plan::split_conjuncts(where)) {
    std::optional<std::size_t> slot;
    if (const auto* in = conjunct->as<Expr::InSubquery>()) {
      if (in->negated || subquery != nullptr) return std::nullopt;
      slot = key_slot(*in->expr, target);
      if (!slot || named[*slot]) return std::nullopt;
      subquery = &*in->subquery;
      program.parts_[*slot].from_subquery = true;
    } else if (const auto* eq = conjunct->as<Expr::BinaryOp>(); eq != nullptr && eq->op == frontend::BinaryOperator::Eq) {
      const Expr* other = eq->right.get();
      slot = key_slot(*eq->left, target);
      if (!slot) {
        slot = key_slot(*eq->right, target);
        other = eq->left.get();
      }
      if (!slot || named[*slot]) return std::nullopt;
      Part& part = program.parts_[*slot];
      if (const auto* literal = other->as<Expr::Literal>()) {
        part.literal = literal->value;
      } else if (const auto* parameter = other->as<Expr::Parameter>(); parameter != nullptr && parameter->index >= 1) {
        part.parameter = parameter->index;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    named[*slot] = true;
  }
  if (subquery == nullptr || std::find(named.begin(), named.end(), false) != named.end()) return std::nullopt;
  for (std::size_t i = 0; i < pk.size(); ++i) {
    const TableColumn& column = target.columns[pk[i]];
    if (!byte_wise_column(column)) return std::nullopt;
    program.parts_[i].type = column.data_type;
  }
  // The subquery: one plain column of one base table, filtered by a pure
  // WHERE whose every name is the inner table's own (so it reads nothing
  // of the target row).
  const frontend::SelectStmt& select = *subquery;
  if (!select.where_clause || !pure_expr(*select.where_clause)) return std::nullopt;
  std::optional<plan::SingleTableSelect> prepared = plan::prepare_single_table_select(catalog, select);
  if (!prepared || !plan::columns_allow_direct_read(catalog, prepared->table->columns) ||
      !select_names_resolve(select, *prepared->table)) {
    return std::nullopt;
  }
  const TableColumn* selected = selected_column(select, *prepared->table);
  // A collated TEXT would compare under its collation.
  if (selected == nullptr || (selected->data_type.tag() == TypeTag::Text && selected->collation != Collation::Binary) ||
      selected->data_type.tag() == TypeTag::Interval) {
    return std::nullopt;
  }
  program.select_ = std::move(*prepared);
  return program;
}

std::optional<std::vector<KeyBuffer>> SubqueryKeyProgram::keys(WriteTxn& txn) const {
  using namespace delete_keys;
  const std::span<const Value> params = eval::statement_params();
  Row values(parts_.size());
  std::size_t varying = 0;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const Part& part = parts_[i];
    if (part.from_subquery) {
      varying = i;
      continue;
    }
    if (!part.literal && part.parameter > params.size()) return std::nullopt;
    std::optional<Value> bound = exact_key_value(part.type, part.literal ? *part.literal : params[part.parameter - 1]);
    if (!bound) return std::nullopt;
    values[i] = std::move(*bound);
  }
  plan::WriteSource source(txn);
  Result<plan::QueryResult, SqlError> found = plan::run_single_table_select(select_, source, token_flag(txn.cancel_token));
  if (!found) return std::nullopt;
  // The items before and after the subquery's column are the same for
  // every key: encoded once, each key is they and the one item between.
  KeyBuffer before;
  KeyBuffer after;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i == varying) continue;
    if (!encode_key_value(values[i], i < varying ? before : after)) return std::nullopt;
  }
  std::vector<KeyBuffer> keys;
  keys.reserve(found->rows.size());
  for (const Row& row : found->rows) {
    if (row.size() != 1) return std::nullopt;
    if (row[0].is_null()) continue;
    std::optional<Value> bound = exact_key_value(parts_[varying].type, row[0]);
    if (!bound) return std::nullopt;
    KeyBuffer& key = keys.emplace_back();
    key.reserve(before.size() + 16 + after.size());
    key.assign(before.begin(), before.end());
    if (!encode_key_value(*bound, key)) return std::nullopt;
    key.insert(key.end(), after.begin(), after.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace orvanta::sql::session
