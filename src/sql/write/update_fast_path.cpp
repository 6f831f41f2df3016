#include "sql/write/update_fast_path.h"

#include <algorithm>
#include <array>
#include <variant>

#include "common/endian.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/statement.h"
#include "sql/plan/access_path.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/in_list_keys.h"
#include "sql/rows/table_row.h"
#include "sql/value/value_cast.h"
#include "sql/write/dml_targets.h"
#include "sql/write/encoded_row_view.h"
#include "sql/write/insert_assembly.h"
#include "sql/write/row_mutation.h"
#include "sql/write/row_writer.h"
#include "sql/write/table_scans.h"
#include "sql/write/virtual_columns.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using frontend::UpdateStmt;

ColumnEvalContext fast_eval_context() { return ColumnEvalContext{eval::EvalExprServices::instance(), nullptr}; }

thread_local int single_pass_off = 0;

bool fixed_width(TypeTag tag) {
  switch (tag) {
    case TypeTag::Integer:
    case TypeTag::Real:
    case TypeTag::Boolean:
    case TypeTag::Time:
    case TypeTag::Date:
    case TypeTag::Timestamp:
    case TypeTag::Interval: return true;
    default: return false;
  }
}

// A NOT NULL fixed-width column whose DEFAULT is absent or a literal of its
// own type: every new value has the old cell's size.
bool patchable(const TableColumn& c) {
  if (c.nullable || !fixed_width(c.data_type.tag())) return false;
  if (c.default_expr == nullptr) return true;
  const auto* literal = c.default_expr->as<Expr::Literal>();
  return literal != nullptr && literal->value.data_type() == c.data_type;
}

bool arithmetic(SetShape shape) {
  switch (shape) {
    case SetShape::PlusConst:
    case SetShape::MinusConst:
    case SetShape::TimesConst:
    case SetShape::PlusParam:
    case SetShape::MinusParam:
    case SetShape::TimesParam: return true;
    default: return false;
  }
}

// A nullable INTEGER column under c + k, c - k, c * k (or $n): a NULL stays
// NULL and an INTEGER stays an INTEGER, so most rows keep their width; a row
// that does not is written after the walk.
bool keeps_width(const TableSchema& schema, const WrittenColumn& w) {
  const TableColumn& c = schema.columns[w.position];
  return c.nullable && c.data_type.tag() == TypeTag::Integer && arithmetic(w.shape) && c.default_expr == nullptr;
}

bool has_qualified(const Expr& e) {
  bool found = false;
  e.has_qualified_column(found);
  return found;
}

// The assigned column itself, unqualified.
bool is_self(const Expr& e, const TableSchema& schema, std::size_t position) {
  const auto* c = e.as<Expr::Column>();
  if (c == nullptr) return false;
  const TableColumn* column = find_column(schema, c->name);
  return column != nullptr && column->position == position;
}

std::optional<std::int64_t> integer_literal(const Expr& e) {
  const auto* l = e.as<Expr::Literal>();
  if (l == nullptr || !l->value.is(TypeTag::Integer)) return std::nullopt;
  return l->value.as_integer();
}

std::optional<std::int64_t> parameter_number(const Expr& e) {
  const auto* p = e.as<Expr::Parameter>();
  if (p == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(p->index);
}

// The shape of `c op x` or `x op c` for one operator: the constant and the
// parameter forms it has, and whether x may stand on the left.
void classify_binary(const Expr::BinaryOp& b, const TableSchema& schema, WrittenColumn& w, SetShape constant,
                     SetShape parameter, bool commutes) {
  const Expr* other = nullptr;
  if (is_self(*b.left, schema, w.position)) {
    other = &*b.right;
  } else if (commutes && is_self(*b.right, schema, w.position)) {
    other = &*b.left;
  } else {
    return;
  }
  if (auto k = integer_literal(*other)) {
    w.shape = constant;
    w.operand = *k;
  } else if (auto n = parameter_number(*other)) {
    w.shape = parameter;
    w.operand = *n;
  }
}

void classify_shape(const TableSchema& schema, WrittenColumn& w) {
  if (auto k = integer_literal(*w.expr)) {
    w.shape = SetShape::Const;
    w.operand = *k;
    return;
  }
  if (auto n = parameter_number(*w.expr)) {
    w.shape = SetShape::Param;
    w.operand = *n;
    return;
  }
  const auto* b = w.expr->as<Expr::BinaryOp>();
  if (b == nullptr) return;
  switch (b->op) {
    case frontend::BinaryOperator::Add:
      classify_binary(*b, schema, w, SetShape::PlusConst, SetShape::PlusParam, true);
      break;
    case frontend::BinaryOperator::Sub:
      classify_binary(*b, schema, w, SetShape::MinusConst, SetShape::MinusParam, false);
      break;
    case frontend::BinaryOperator::Mul:
      classify_binary(*b, schema, w, SetShape::TimesConst, SetShape::TimesParam, true);
      break;
    default: break;
  }
}

}  // namespace

Result<std::optional<UpdateProgram>, SqlError> plan_update_program(const catalog::Catalog& catalog,
                                                                  const UpdateStmt& stmt,
                                                                  const TableSchema& schema) {
  const std::optional<UpdateProgram> decline;
  if (!schema.indexes.empty() || !schema.foreign_keys.empty() || !schema.check_constraints.empty()) {
    return decline;
  }
  for (const TableColumn& c : schema.columns) {
    if (c.check_expr != nullptr) return decline;
  }
  for (const auto& [name, value] : stmt.assignments) {
    const TableColumn* column = find_column(schema, name);
    if (column != nullptr && schema.key_index_of(column->position)) return decline;
  }
  if (!catalog.child_foreign_keys(schema.name).empty()) return decline;
  const std::vector<ResolvedAssignment> resolved = ORV_TRY(resolve_assignments(schema, stmt.assignments));
  UpdateProgram plan;
  plan.in_place = true;
  std::vector<bool> marks(schema.columns.size(), false);
  for (const ResolvedAssignment& a : resolved) {
    if (has_qualified(*a.expr)) return decline;
    mark_referenced_columns(*a.expr, schema, marks, false);
    WrittenColumn written{a.expr, a.position, *schema.slot_of(a.position)};
    classify_shape(schema, written);
    plan.assignments.push_back(written);
    plan.in_place = plan.in_place && (patchable(schema.columns[a.position]) || keeps_width(schema, written));
  }
  for (const TableColumn& c : schema.columns) {
    if (c.generated_kind != GeneratedKind::Stored) continue;
    if (c.generated_expr == nullptr || has_qualified(*c.generated_expr)) return decline;
    mark_referenced_columns(*c.generated_expr, schema, marks, false);
    plan.generated.push_back(WrittenColumn{c.generated_expr.get(), c.position, *schema.slot_of(c.position)});
    plan.in_place = plan.in_place && patchable(c);
  }
  plan.integer_patch = plan.generated.empty() && !plan.assignments.empty() &&
                       std::ranges::all_of(plan.assignments, [&](const WrittenColumn& w) {
                         return w.shape != SetShape::Other &&
                                schema.columns[w.position].data_type == Value::integer(0).data_type();
                       });
  for (std::size_t p = 0; p < marks.size(); ++p) {
    if (!marks[p]) continue;
    if (schema.key_index_of(p)) {
      plan.reads_key = true;
      continue;
    }
    // A VIRTUAL column is not stored: its value needs the whole row, which
    // the general road decodes.
    if (schema.columns[p].generated_kind == GeneratedKind::Virtual) return decline;
    plan.reads.emplace_back(p, *schema.slot_of(p));
  }
  return std::optional<UpdateProgram>(std::move(plan));
}

namespace {

Result<Value, SqlError> coerce_updated_value(Value v, const TableColumn& column, bool strict) {
  if (v.is_null()) {
    if (!column.nullable) return std::unexpected(SqlError::NotNullViolation{column.name});
    return v;
  }
  if (v.data_type() == column.data_type) return v;
  return coerce_to_column_type(std::move(v), column.data_type, strict, column.name);
}

// The operand of a shaped SET entry for this run: k, or the INTEGER value of
// $n; none when $n is missing or not an INTEGER.
std::optional<std::int64_t> shape_operand(const WrittenColumn& c) {
  switch (c.shape) {
    case SetShape::Param:
    case SetShape::PlusParam:
    case SetShape::MinusParam:
    case SetShape::TimesParam: {
      const std::span<const Value> params = eval::statement_params();
      if (c.operand < 1 || static_cast<std::uint64_t>(c.operand) > params.size()) return std::nullopt;
      const Value& p = params[static_cast<std::size_t>(c.operand - 1)];
      if (!p.is(TypeTag::Integer)) return std::nullopt;
      return p.as_integer();
    }
    default: return c.operand;
  }
}

// The shaped value from the old INTEGER `old` and the run's operand; checked
// 64-bit arithmetic.
Result<std::int64_t, SqlError> shaped_integer(SetShape shape, std::int64_t old, std::int64_t operand) {
  std::int64_t out = operand;
  bool overflow = false;
  switch (shape) {
    case SetShape::PlusConst:
    case SetShape::PlusParam: overflow = __builtin_add_overflow(old, operand, &out); break;
    case SetShape::MinusConst:
    case SetShape::MinusParam: overflow = __builtin_sub_overflow(old, operand, &out); break;
    case SetShape::TimesConst:
    case SetShape::TimesParam: overflow = __builtin_mul_overflow(old, operand, &out); break;
    default: break;
  }
  if (overflow) return std::unexpected(SqlError(SqlError::IntegerOverflow{}));
  return out;
}

constexpr std::uint8_t kIntegerCellCode = 4;
constexpr std::size_t kMaxPatchedCells = 8;

// The integer patch of an `integer_patch` program: when every assigned cell
// is a regular INTEGER cell of a compact row and every operand an INTEGER,
// the new values are computed from the old cells and written over their
// payloads, which is what decoding, evaluating and patching each cell writes.
// False (row untouched) for anything else, which the general rewrite then
// takes with its own errors: a NULL or non-INTEGER cell, a missing or
// non-INTEGER parameter, a row without the cell or a damaged one. Every cell
// is checked before any arithmetic, as the general rewrite decodes the cells
// it reads before it evaluates; its overflow error is the general one.
Result<bool, SqlError> patch_integer_cells(const UpdateProgram& plan, std::span<std::uint8_t> row) {
  const std::size_t n = plan.assignments.size();
  if (n > kMaxPatchedCells) return false;
  std::array<std::size_t, kMaxPatchedCells> at{};
  std::array<std::int64_t, kMaxPatchedCells> fresh{};
  for (std::size_t i = 0; i < n; ++i) {
    const SlotCell located = locate_slot_cell(row, plan.assignments[i].slot);
    if (!located.cell || located.cell->code != kIntegerCellCode || located.cell->payload_size != 8) return false;
    at[i] = located.cell->payload_offset;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const WrittenColumn& c = plan.assignments[i];
    const std::optional<std::int64_t> operand = shape_operand(c);
    if (!operand) return false;
    fresh[i] = ORV_TRY(shaped_integer(c.shape, static_cast<std::int64_t>(load_u64_le(row.data() + at[i])), *operand));
  }
  for (std::size_t i = 0; i < n; ++i) store_u64_le(row.data() + at[i], static_cast<std::uint64_t>(fresh[i]));
  return true;
}

// Rewrites one stored row value: the SET values over the old row, then the
// STORED generated columns over the new one.
class RowRewriter {
 public:
  RowRewriter(const TableSchema& schema, const UpdateProgram& plan) : schema_(schema), plan_(plan) {}

  // `value` becomes the new row value.
  Result<void, SqlError> rewrite(std::span<const std::uint8_t> key, Bytes& value) {
    if (plan_.integer_patch && ORV_TRY(patch_integer_cells(plan_, value))) return {};
    row_.resize(schema_.columns.size());
    if (plan_.reads_key) {
      const auto& pk = schema_.primary_key_positions();
      Row keys = ORV_TRY(decode_key(key, pk.size()));
      for (std::size_t k = 0; k < pk.size() && k < keys.size(); ++k) row_[pk[k]] = std::move(keys[k]);
    }
    EncodedRowView view(std::move(value));
    for (const auto& [position, slot] : plan_.reads) row_[position] = ORV_TRY(view.decode_column(slot));
    fresh_.clear();
    for (const WrittenColumn& a : plan_.assignments) fresh_.push_back(ORV_TRY(evaluate(a)));
    for (std::size_t i = 0; i < plan_.assignments.size(); ++i) {
      const WrittenColumn& a = plan_.assignments[i];
      ORV_CHECK(view.set_column(a.slot, fresh_[i], scratch_));
      row_[a.position] = std::move(fresh_[i]);
    }
    for (const WrittenColumn& g : plan_.generated) {
      Value v = ORV_TRY(evaluate(g));
      ORV_CHECK(view.set_column(g.slot, v, scratch_));
      row_[g.position] = std::move(v);
    }
    value = std::move(view).take();
    return {};
  }

 private:
  Result<Value, SqlError> evaluate(const WrittenColumn& c) {
    if (c.shape != SetShape::Other) {
      if (auto v = ORV_TRY(integer_form(c))) {
        return coerce_updated_value(std::move(*v), schema_.columns[c.position], schema_.strict);
      }
    }
    eval::EvalScope scope;
    scope.columns = &schema_.column_map();
    scope.row = row_;
    Value v = ORV_TRY(eval::eval_expr_in_context(*c.expr, eval::EvalEnv{scope}));
    return coerce_updated_value(std::move(v), schema_.columns[c.position], schema_.strict);
  }

  // The value of a shaped SET entry when all its operands are INTEGERs; none
  // sends it to the evaluator.
  Result<std::optional<Value>, SqlError> integer_form(const WrittenColumn& c) const {
    const std::optional<std::int64_t> operand = shape_operand(c);
    if (!operand) return std::optional<Value>();
    if (c.shape == SetShape::Const || c.shape == SetShape::Param) return std::optional<Value>(Value::integer(*operand));
    const Value& old = row_[c.position];
    if (!old.is(TypeTag::Integer)) return std::optional<Value>();
    return std::optional<Value>(Value::integer(ORV_TRY(shaped_integer(c.shape, old.as_integer(), *operand))));
  }

  const TableSchema& schema_;
  const UpdateProgram& plan_;
  Row row_;  // only the slots the expressions read are filled
  std::vector<Value> fresh_;
  Bytes scratch_;
};

// The WHERE over the whole decoded row.
Result<bool, SqlError> row_selected(const TableSchema& schema, const Expr& where, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> value) {
  const Row row = ORV_TRY(catalog::decode_table_row(schema, key, value, fast_eval_context()));
  eval::EvalScope scope;
  scope.columns = &schema.column_map();
  scope.row = row;
  return where_selects(ORV_TRY(eval::eval_expr_in_context(where, eval::EvalEnv{scope})));
}

std::uint8_t bound_code(frontend::BinaryOperator op) {
  switch (op) {
    case frontend::BinaryOperator::Lt: return 7;
    case frontend::BinaryOperator::Gt: return 8;
    case frontend::BinaryOperator::LtEq: return 9;
    case frontend::BinaryOperator::GtEq: return 10;
    default: return 0;
  }
}

}  // namespace

RangeScan pk_range_scan(const TableSchema& schema, const plan::PkRangeScan& range) {
  RangeScan scan;
  const auto& pk = schema.primary_key_positions();
  scan.integer_key = pk.size() == 1 && schema.columns[pk[0]].data_type.tag() == TypeTag::Integer;
  scan.key_columns = pk.size();
  for (const plan::KeyBound& b : range.bounds) scan.bounds.push_back(KeyBound{bound_code(b.op), b.value});
  return scan;
}

namespace {

// The row step of the in-place walk over a key range that alone decides the
// WHERE.
class RangeRows final : public InPlaceRow {
 public:
  RangeRows(const TableSchema& schema, RowRewriter& rewriter, RangeScan& range)
      : schema_(schema), rewriter_(rewriter), range_(range) {}

  Result<InPlaceStep, SqlError> row(std::span<const std::uint8_t> key, Bytes& value) override {
    switch (test_key_bounds(key, range_.integer_key, range_.key_columns, range_.bounds, range_.error)) {
      case BoundTest::Holds: break;
      case BoundTest::Skip: return InPlaceStep::Unchanged;
      case BoundTest::Stop: return InPlaceStep::Stop;
      case BoundTest::Error: return std::unexpected(std::move(*range_.error));
    }
    // A row written before columns were added is brought up to the schema
    // first; its longer value is then written after the walk.
    if (ORV_TRY(upgrade_stored_row(schema_, key, value, fast_eval_context(), upgraded_))) value.swap(upgraded_);
    ORV_CHECK(rewriter_.rewrite(key, value));
    return InPlaceStep::Rewritten;
  }

 private:
  const TableSchema& schema_;
  RowRewriter& rewriter_;
  RangeScan& range_;
  Bytes upgraded_;
};

}  // namespace

namespace {

// The by-key rewrite: a row stored before columns were added is brought up
// to the schema first.
class KeyedRewrite final : public RowRewrite {
 public:
  KeyedRewrite(const TableSchema& schema, RowRewriter& rewriter, std::span<const std::uint8_t> key, bool keep)
      : schema_(schema), rewriter_(rewriter), key_(key), keep_(keep) {}

  Result<void, SqlError> rewrite(Bytes& value) override {
    if (ORV_TRY(upgrade_stored_row(schema_, key_, value, fast_eval_context(), upgraded_))) value.swap(upgraded_);
    ORV_CHECK(rewriter_.rewrite(key_, value));
    if (keep_) written = value;
    return {};
  }

  Bytes written;

 private:
  const TableSchema& schema_;
  RowRewriter& rewriter_;
  std::span<const std::uint8_t> key_;
  bool keep_;
  Bytes upgraded_;
};

}  // namespace

Result<KeyedUpdate, SqlError> update_row_by_key(WriteTxn& txn, const TableSchema& schema,
                                                const UpdateProgram& program, std::span<const std::uint8_t> key,
                                                bool decode_new_row) {
  KeyedUpdate outcome;
  RowRewriter rewriter(schema, program);
  KeyedRewrite rewrite(schema, rewriter, key, decode_new_row);
  outcome.found = ORV_TRY(rewrite_table_row(txn, schema.name, key, rewrite));
  if (outcome.found && decode_new_row) {
    outcome.new_row = ORV_TRY(catalog::decode_table_row(schema, key, rewrite.written, fast_eval_context()));
  }
  return outcome;
}

Result<std::optional<WriteResult>, SqlError> run_update_program(WriteTxn& txn, const TableSchema& schema,
                                                                const UpdateProgram& program, const Expr* where) {
  const std::optional<WriteResult> decline;
  const plan::AccessPath path = plan::plan_access_path(schema, where, false);
  RowRewriter rewriter(schema, program);
  // Rows rewritten during the walk stay written when a later row fails. That
  // is the in-place road's answer for a range written with literal bounds;
  // operator bounds go by the road below, which writes nothing on failure.
  if (const auto* range = std::get_if<plan::PkRangeScan>(&path);
      range != nullptr && range->exact && !range->operator_bounds && program.in_place) {
    RangeScan scan = pk_range_scan(schema, *range);
    RangeRows rows(schema, rewriter, scan);
    WriteResult result;
    result.affected = ORV_TRY(update_rows_in_place(txn, schema.name, range->start, rows));
    return std::optional<WriteResult>(std::move(result));
  }
  bool exact = false;
  StoredEntries entries;
  if (const auto keys = plan::in_list_keys(schema, where, path)) {
    plan::WriteSource source(txn);
    ORV_CHECK(plan::visit_keys_with(source, schema, *keys, [&](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
      entries.push_back(StoredEntry{Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end())});
      return true;
    }));
  } else if (std::holds_alternative<plan::FullScan>(path)) {
    ORV_CHECK(scan_table_write(txn, schema.name, entries));
  } else if (const auto* lookup = std::get_if<plan::PkLookup>(&path)) {
    exact = lookup->exact;
    const KeyBuffer key = ORV_TRY(encode_key_values(lookup->values));
    if (exact) {
      // The key alone decides the WHERE: one descent reads and rewrites the row.
      WriteResult result;
      result.affected = ORV_TRY(update_row_by_key(txn, schema, program, key, false)).found ? 1 : 0;
      return std::optional<WriteResult>(std::move(result));
    }
    auto stored = txn.table_get(schema.name, key);
    if (!stored) return std::unexpected(SqlError(std::move(stored).error()));
    if (*stored) entries.push_back(StoredEntry{key, Bytes((*stored)->data(), (*stored)->data() + (*stored)->size())});
  } else if (const auto* range = std::get_if<plan::PkRangeScan>(&path)) {
    exact = range->exact;
    RangeScan scan = pk_range_scan(schema, *range);
    ORV_CHECK(scan_table_range_write(txn, schema.name, range->start, scan));
    if (scan.error) return std::unexpected(std::move(*scan.error));
    entries = std::move(scan.out);
  } else {
    return decline;
  }
  const ColumnEvalContext ctx = fast_eval_context();
  StoredEntries out;
  out.reserve(entries.size());
  Bytes upgraded;
  for (StoredEntry& entry : entries) {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    if (ORV_TRY(upgrade_stored_row(schema, entry.key, entry.value, ctx, upgraded))) entry.value.swap(upgraded);
    if (where != nullptr && !exact && !ORV_TRY(row_selected(schema, *where, entry.key, entry.value))) continue;
    ORV_CHECK(rewriter.rewrite(entry.key, entry.value));
    out.push_back(std::move(entry));
  }
  WriteResult result;
  result.affected = ORV_TRY(update_table_row(txn, schema.name, out));
  return std::optional<WriteResult>(std::move(result));
}

Result<std::optional<WriteResult>, SqlError> compute_updated_rows(WriteTxn& txn, const catalog::Catalog& catalog,
                                                                 const UpdateStmt& stmt, const TableSchema& schema) {
  if (single_pass_off > 0 || stmt.returning) return std::optional<WriteResult>();
  const std::optional<UpdateProgram> program = ORV_TRY(plan_update_program(catalog, stmt, schema));
  if (!program) return std::optional<WriteResult>();
  return run_update_program(txn, schema, *program, stmt.where_clause ? &*stmt.where_clause : nullptr);
}

SinglePassOff::SinglePassOff() { ++single_pass_off; }
SinglePassOff::~SinglePassOff() { --single_pass_off; }

}  // namespace orvanta::sql::write
