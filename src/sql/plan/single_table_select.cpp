/*
 * Prepares a filtered SELECT over one base table so that it can run again and again with new
 * parameters, and scans a whole table for a bare projection. prepare_single_table_select refuses
 * what it cannot serve, then stores a schema copy, a ProjectionPlan, prepared filters and key
 * templates. run_single_table_select puts the limit around run_without_limit, which tries key
 * lookup, listed keys, key prefix, covering index and exact key range before the general scan. The
 * roads differ in how they find entries, but their rows pass through the same projection plan and
 * end in the result or the caller's sink.
 */
#include "sql/plan/single_table_select.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/catalog/catalog.h"
#include "sql/rows/decode_plan.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/query.h"
#include "sql/rows/key_encoding.h"
#include "sql/plan/access_path.h"
#include "sql/plan/covering_walk.h"
#include "sql/plan/in_list_keys.h"
#include "sql/plan/plan_support.h"
#include "sql/plan/row_filter.h"
#include "sql/plan/row_recycler.h"
#include "sql/plan/scan.h"
#include "sql/rows/row_encoding.h"

namespace orvanta::sql::plan {

namespace {

using frontend::BinaryOperator;
using frontend::SelectItem;

const ExprServices& select_services() { return eval::EvalExprServices::instance(); }

std::vector<std::size_t> sorted_unique(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  // std::unique drops only equal neighbours, which is why the sort comes first: {2, 0, 2} becomes
  // {0, 2, 2} and then {0, 2}.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::shared_ptr<const DecodePlan> decode_plan(const TableSchema& table,
                                              const std::vector<std::size_t>& positions) {
  return std::make_shared<const DecodePlan>(plan_column_decode(table, positions, select_services()));
}

bool is_virtual(const TableColumn& c) { return c.generated_kind == GeneratedKind::Virtual; }

// The column positions of a select list made only of wildcards and column
// references.
std::optional<std::vector<std::size_t>> column_positions(const std::vector<SelectItem>& items,
                                                         const TableSchema& table) {
  // Select order and repeats are kept: over a table with columns a and b, the list `b, *` gives
  // {1, 0, 1}. One item that is not a wildcard or a known column makes the whole answer none, and
  // plan_projection then tries the list as expressions.
  std::vector<std::size_t> out;
  for (const SelectItem& item : items) {
    if (std::holds_alternative<SelectItem::AllColumns>(item.item)) {
      for (std::size_t i = 0; i < table.columns.size(); ++i) out.push_back(i);
      continue;
    }
    const auto* e = item.expression();
    if (e == nullptr) return std::nullopt;
    const auto name = column_ref_name(e->expr);
    if (!name) return std::nullopt;
    const auto p = find_column(table, *name);
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

// The one key column of a StoredCells plan.
Result<Value, SqlError> decode_stored_key(const ProjectionPlan& plan, EntryBytes key) {
  if (!plan.key_is_integer) return ORV_TRY(decode_key_value(key)).value;
  // An encoded key starts with the storage code of its type. The code is checked before it is cut
  // off, because decode_key_int is handed only the bytes behind it; an empty or differently typed
  // key becomes an error here.
  if (key.empty() || key[0] != static_cast<std::uint8_t>(storage_code_of(TypeTag::Integer))) {
    return std::unexpected(SqlError::InvalidValue{"not an integer key"});
  }
  return Value::integer(ORV_TRY(decode_key_int(key.subspan(1))).value);
}

// Where a run puts its output rows: the result's rows, or the caller's sink.
class RowOutput {
 public:
  RowOutput(std::vector<Row>& rows, RowSink* sink) : rows_(rows), sink_(sink) {}
  // False when the sink ends the run.
  Result<bool, SqlError> add(Row& row) {
    // With a sink the result's own row list stays empty and the sink's answer decides whether the
    // run goes on. Without one the row is moved into the list, so the caller's buffer must be
    // filled anew before its next use.
    if (sink_ != nullptr) return sink_->row(row);
    rows_.push_back(std::move(row));
    return true;
  }

 private:
  std::vector<Row>& rows_;
  RowSink* sink_;
};

// The output cells of a StoredCells plan into `out`, which holds one NULL
// per output column.
Result<void, SqlError> read_stored_cells(const ProjectionPlan& plan, EntryBytes key, EntryBytes value,
                                         Row& out) {
  if (!plan.key_targets.empty()) {
    Value k = ORV_TRY(decode_stored_key(plan, key));
    for (std::size_t t : plan.key_targets) out[t] = k;
  }
  // A plan that selects only the primary key has no slots, so its rows come from the key bytes
  // alone and the value is not looked at.
  if (!plan.slots.empty()) {
    if (value.size() < 2) return std::unexpected(SqlError::InvalidValue{"row data too short"});
    // When the fixed-cell reader answers true the row is complete. On false the general decoder
    // below fills the same targets, so both must follow the same slot_targets.
    if (plan.fixed_cells && ORV_TRY(read_fixed_cells(*plan.fixed_cells, value, out))) return {};
    ORV_CHECK(decode_row_value(value, plan.slots, plan.slot_targets, out));
  }
  return {};
}

// The most rows a key range reserves room for before its walk.
constexpr std::uint64_t kMaxRangeReserve = std::uint64_t{1} << 20;

// The bounds of a key range when every one is an INTEGER: the least and the
// greatest key admitted (none: unbounded on that side); `empty` when no
// INTEGER satisfies them all.
struct IntegerKeyBounds {
  std::optional<std::int64_t> low, high;
  bool empty = false;

  // How many keys the bounds admit at most, when both sides are bounded.
  std::optional<std::uint64_t> span() const {
    if (empty) return std::uint64_t{0};
    if (!low || !high) return std::nullopt;
    // The subtraction is done unsigned because the signed one can overflow. Bounds -2 and 3 give 5
    // gaps and so 6 keys. For the full 64-bit range the gap count is already the greatest unsigned
    // value, and adding one would wrap to 0, so it is returned as it stands.
    const std::uint64_t gaps = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    return gaps == std::numeric_limits<std::uint64_t>::max() ? gaps : gaps + 1;
  }
};

std::optional<IntegerKeyBounds> integer_key_bounds(const std::vector<KeyBound>& bounds) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  IntegerKeyBounds out;
  for (const KeyBound& b : bounds) {
    // One bound of another type gives up the integer form for the whole range; exact_range_rows
    // then compares by test_bounds.
    if (!b.value.is(TypeTag::Integer)) return std::nullopt;
    const std::int64_t v = b.value.as_integer();
    std::optional<std::int64_t> low, high;
    // Strict bounds become inclusive ones: `> 4` is low 5 and `< 4` is high 3. At the ends of the
    // 64-bit range the step would overflow, and no INTEGER lies beyond them anyway, so the range
    // is marked empty instead.
    switch (b.op) {
      case BinaryOperator::GtEq: low = v; break;
      case BinaryOperator::Gt:
        if (v == kMost) out.empty = true;
        else low = v + 1;
        break;
      case BinaryOperator::LtEq: high = v; break;
      case BinaryOperator::Lt:
        if (v == kLeast) out.empty = true;
        else high = v - 1;
        break;
      default: return std::nullopt;
    }
    // Several bounds on one side keep the tightest: `>= 3` with `> 4` gives low max(3, 5) = 5.
    // value_or supplies the new bound itself when that side was still open.
    if (low) out.low = std::max(out.low.value_or(*low), *low);
    if (high) out.high = std::min(out.high.value_or(*high), *high);
  }
  // Bounds can each be satisfiable and still exclude each other: `> 4` with `< 5` gives low 5 and
  // high 4, which admits nothing.
  if (out.low && out.high && *out.high < *out.low) out.empty = true;
  return out;
}

// The key of an INTEGER primary key as its integer; none for any other key.
std::optional<std::int64_t> stored_integer_key(EntryBytes key) {
  // Answers none instead of an error for a key it cannot read as an integer, so the caller can
  // fall back to the general comparison.
  if (key.empty() || key[0] != static_cast<std::uint8_t>(storage_code_of(TypeTag::Integer))) return std::nullopt;
  auto decoded = decode_key_int(key.subspan(1));
  if (!decoded) return std::nullopt;
  return decoded->value;
}

// The rows of a key range whose bounds alone decide the whole WHERE clause
// (`range.exact`): every entry in the range passes, so each is projected from
// its stored bytes as a key lookup's entry is, with no full-width row decoded
// and no clause evaluated again. Rows come in key order, as the scan gives
// them. An INTEGER key under INTEGER bounds is compared as an integer.
// Stored cells are assigned into rows taken from `recycler` while it has
// any; rows left over are dropped. With `sink`, each row goes to it instead.
Result<void, SqlError> exact_range_rows(const SingleTableSelect& prepared, const PkRangeScan& range,
                                        EntrySource& source, const CancelFlag* interrupt,
                                        RowRecycler* recycler, RowSink* sink, std::vector<Row>& rows) {
  const TableSchema& table = *prepared.table;
  const ProjectionPlan& projection = prepared.projection;
  const bool integer_key = table.columns[table.primary_key[0]].data_type.tag() == TypeTag::Integer;
  const std::optional<IntegerKeyBounds> ints =
      integer_key ? integer_key_bounds(range.bounds) : std::optional<IntegerKeyBounds>();
  // Bounds that no INTEGER meets end the run before the table is touched, and the result keeps no
  // rows.
  if (ints && ints->empty) return {};
  // Recycled rows serve only the StoredCells kind, whose cells are assigned into an existing row.
  // The other kinds build a fresh row for each entry, and a sink takes its rows one at a time, so
  // neither could use them.
  if (sink == nullptr && recycler != nullptr && projection.kind == ProjectionPlan::Kind::StoredCells) {
    rows = recycler->take();
  }
  std::size_t filled = 0;
  if (const auto span = ints && sink == nullptr ? ints->span() : std::nullopt) {
    // Room for every row up front: growing the list row by row moves it
    // again and again and touches fresh memory at every step.
    const std::uint64_t entries = ORV_TRY(source.entry_count(table.name));
    // The room is the least of three limits: the keys the bounds admit, the table's entries and
    // the constant cap. `id BETWEEN 1 AND 1000` over a table of 50 entries reserves 50. The max
    // keeps the request from falling below the rows already taken from the recycler.
    rows.reserve(std::max(rows.size(), static_cast<std::size_t>(std::min({*span, entries, kMaxRangeReserve}))));
  }
  // Places one key against the bounds. The integer comparison is tried first; a key that does not
  // decode as an integer, or bounds that are not all INTEGER, go through test_bounds on the
  // decoded value.
  auto verdict = [&](EntryBytes k) -> Result<RangeVerdict, SqlError> {
    if (ints) {
      if (const auto key = stored_integer_key(k)) {
        if (ints->high && *key > *ints->high) return RangeVerdict::Stop;
        if (ints->low && *key < *ints->low) return RangeVerdict::Skip;
        return RangeVerdict::InRange;
      }
    }
    return test_bounds(ORV_TRY(decode_key_value(k)).value, range.bounds);
  };
  ORV_CHECK(source.walk_with(table.name, EntryBytes(range.start), [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    if (source.interrupted()) return std::unexpected(SqlError(StorageError::Interrupted{}));
    // Keys arrive in ascending order, so the first one above the upper bound ends the walk. One
    // below the lower bound is only passed over, as key 4 would be under `> 4`, because later keys
    // may still match.
    switch (ORV_TRY(verdict(k))) {
      case RangeVerdict::Stop: return false;
      case RangeVerdict::Skip: return true;
      case RangeVerdict::InRange: break;
    }
    if (sink != nullptr) {
      Row row = ORV_TRY(project_stored_entry(projection, table, k, v, interrupt));
      return sink->row(row);
    }
    // The first `filled` rows are the result so far. Recycled rows are overwritten while they
    // last; after that `filled` equals rows.size(), and each push_back moves both on by one.
    if (filled < rows.size()) {
      Row& row = rows[filled];
      // read_stored_cells expects one NULL per output column, and a recycled row still holds
      // values of its earlier use, so the row is reset to the right width first.
      row.assign(projection.positions.size(), Value());
      ORV_CHECK(read_stored_cells(projection, k, v, row));
    } else {
      rows.push_back(ORV_TRY(project_stored_entry(projection, table, k, v, interrupt)));
    }
    ++filled;
    return true;
  }));
  // Cuts off recycled rows that no entry reached: with 10 taken and 3 filled, 7 would otherwise
  // appear as result rows with old contents. With a sink both the count and the list are empty.
  rows.resize(filled);
  return {};
}

// LIMIT is not tested here on purpose of the callers' choice: prepare_single_table_select accepts
// one for a key lookup, while plain_projection_plan refuses it.
bool select_is_plain_source(const frontend::SelectStmt& s) {
  return s.joins.empty() && s.group_by.empty() && !s.having && s.order_by.empty() &&
         !s.offset && !s.distinct && !s.from_args && !s.from_subquery && !s.from_json_table &&
         s.from.has_value();
}

// A LIMIT that keeps every row a key lookup can find: an INTEGER literal of
// at least 1 (a lookup finds one row or none).
bool limit_keeps_one_row(const frontend::SelectStmt& s) {
  if (!s.limit) return true;
  // A parameter or computed LIMIT is refused because its value is not known while preparing.
  // `LIMIT 0` is refused too, since it would have to drop the row that a lookup finds.
  const auto* literal = s.limit->as<Expr::Literal>();
  return literal != nullptr && literal->value.is(TypeTag::Integer) && literal->value.as_integer() >= 1;
}

}  // namespace

// Says whether an expression can be computed in a projection from the row alone, by descending
// through its operands. Only the kinds listed are accepted; any other, such as a cast, answers
// false, so a new kind of node stays out until it is added here.
bool expr_is_row_computable(const Expr& e) {
  auto all = [](const std::vector<Expr>& list) {
    return std::all_of(list.begin(), list.end(), [](const Expr& x) { return expr_is_row_computable(x); });
  };
  switch (e.kind()) {
    case ExprKind::Literal:
    case ExprKind::Column:
    case ExprKind::QualifiedColumn: return true;
    case ExprKind::BinaryOp: {
      const auto& b = *e.as<Expr::BinaryOp>();
      // These path operators are refused even when both operands would pass, and that refuses the
      // whole expression around them.
      if (b.op == BinaryOperator::JsonPathExists || b.op == BinaryOperator::JsonPathMatch ||
          b.op == BinaryOperator::JsonPathExistsTz || b.op == BinaryOperator::JsonPathMatchTz) {
        return false;
      }
      return expr_is_row_computable(*b.left) && expr_is_row_computable(*b.right);
    }
    case ExprKind::IsDistinctFrom: {
      const auto& b = *e.as<Expr::IsDistinctFrom>();
      return expr_is_row_computable(*b.left) && expr_is_row_computable(*b.right);
    }
    case ExprKind::UnaryOp: return expr_is_row_computable(*e.as<Expr::UnaryOp>()->expr);
    case ExprKind::IsNull: return expr_is_row_computable(*e.as<Expr::IsNull>()->expr);
    case ExprKind::IsNotNull: return expr_is_row_computable(*e.as<Expr::IsNotNull>()->expr);
    case ExprKind::InList: {
      const auto& i = *e.as<Expr::InList>();
      return expr_is_row_computable(*i.expr) && all(i.list);
    }
    case ExprKind::Between: {
      const auto& b = *e.as<Expr::Between>();
      return expr_is_row_computable(*b.expr) && expr_is_row_computable(*b.low) &&
             expr_is_row_computable(*b.high);
    }
    case ExprKind::Case: {
      const auto& c = *e.as<Expr::Case>();
      // The operand and the ELSE branch of a CASE are optional, so each is tested for presence
      // before it is followed; an absent one does not stand in the way.
      if (c.operand && !expr_is_row_computable(*c.operand)) return false;
      for (const auto& [w, t] : c.conditions) {
        if (!expr_is_row_computable(w) || !expr_is_row_computable(t)) return false;
      }
      return !c.else_result || expr_is_row_computable(*c.else_result);
    }
    case ExprKind::Coalesce: return all(e.as<Expr::Coalesce>()->args);
    default: return false;
  }
}

bool expr_has_match_operator(const Expr& e) {
  // A binary node is judged by its own operator before its sides are searched. A single hit is
  // enough, and prepare_single_table_select then leaves the statement to another road.
  if (const auto* b = e.as<Expr::BinaryOp>()) {
    // `@@` is the path-match operator; over TSVECTOR and TSQUERY operands it
    // is the text-search match.
    if (b->op == BinaryOperator::JsonContains || b->op == BinaryOperator::JsonPathMatch) return true;
    return expr_has_match_operator(*b->left) || expr_has_match_operator(*b->right);
  }
  if (const auto* d = e.as<Expr::IsDistinctFrom>()) {
    return expr_has_match_operator(*d->left) || expr_has_match_operator(*d->right);
  }
  if (const auto* u = e.as<Expr::UnaryOp>()) return expr_has_match_operator(*u->expr);
  if (const auto* u = e.as<Expr::IsNull>()) return expr_has_match_operator(*u->expr);
  if (const auto* u = e.as<Expr::IsNotNull>()) return expr_has_match_operator(*u->expr);
  if (const auto* b = e.as<Expr::Between>()) {
    return expr_has_match_operator(*b->expr) || expr_has_match_operator(*b->low) ||
           expr_has_match_operator(*b->high);
  }
  return false;
}

namespace {

// CAST(column AS TEXT) over a column whose values turn into text without the
// session's zone or clock: the item a projection computes from the row alone.
bool zone_free_text_cast(const Expr& e, const TableSchema& table) {
  const auto* cast = e.as<Expr::Cast>();
  if (cast == nullptr || cast->data_type.tag() != TypeTag::Text || !cast->expr) return false;
  // Only a bare column reference counts: a cast over a computed value or a qualified name answers
  // false, and the projection gets no plan from it.
  const auto* column = cast->expr->as<Expr::Column>();
  if (column == nullptr) return false;
  for (const TableColumn& c : table.columns) {
    if (!eq_ignore_ascii_case(c.name, column->name)) continue;
    // The types listed are the ones accepted; a date or time column falls to the default. The
    // first column whose name matches, ignoring case, settles the answer.
    switch (c.data_type.tag()) {
      case TypeTag::Integer:
      case TypeTag::Real:
      case TypeTag::Text:
      case TypeTag::Boolean:
      case TypeTag::Json:
      case TypeTag::Jsonb: return true;
      default: return false;
    }
  }
  return false;
}

}  // namespace

// Chooses the cheapest way to build output rows. All columns in table order give AllColumns;
// distinct columns readable straight from the stored bytes give StoredCells; other column lists
// give ColumnList; lists of row-computable items give Expressions. None means the select list
// cannot be served here, and callers then decline the statement.
std::optional<ProjectionPlan> plan_projection(const std::vector<SelectItem>& items,
                                              const TableSchema& table) {
  ProjectionPlan plan;
  if (auto positions = column_positions(items, table)) {
    std::vector<std::size_t> all(table.columns.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    // A list that spells out every column in table order counts as well as `*`: the decoded row is
    // then the output row and needs no copying.
    if (*positions == all) {
      plan.kind = ProjectionPlan::Kind::AllColumns;
      plan.needed = all;
      plan.decode = decode_plan(table, all);
      return plan;
    }
    plan.needed = sorted_unique(*positions);
    // `SELECT b, b` has positions {1, 1} but needs only {1}; the sizes differ, so the list is not
    // distinct and takes the ColumnList kind, where one decoded cell can be copied twice.
    const bool distinct = plan.needed.size() == positions->size();
    bool cells = distinct && table.primary_key.size() == 1;
    for (std::size_t p : *positions) {
      if (!cells) break;
      if (p == table.primary_key[0]) continue;
      const TableColumn& c = table.columns[p];
      // Every selected column outside the key needs a slot of its own in the stored row. A virtual
      // column, or one with a default expression, goes through the decode plan instead, since
      // read_stored_cells only reads cells and has nothing to evaluate an expression with.
      cells = table.slot_of(p).has_value() && !is_virtual(c) && c.default_expr == nullptr;
    }
    plan.positions = *positions;
    if (cells) {
      plan.kind = ProjectionPlan::Kind::StoredCells;
      std::vector<std::pair<std::uint16_t, std::size_t>> slots;
      for (std::size_t i = 0; i < positions->size(); ++i) {
        const std::size_t p = (*positions)[i];
        if (p == table.primary_key[0]) {
          plan.key_targets.push_back(i);
        } else {
          slots.emplace_back(*table.slot_of(p), i);
        }
      }
      // The row decoder gets slots in ascending order while the targets remember the select order.
      // For columns in slots 2 and 0, selected in that order, the pairs (2, 0) and (0, 1) sort
      // into slots {0, 2} and slot_targets {1, 0}. The two lists must stay parallel.
      std::sort(slots.begin(), slots.end());
      for (const auto& [slot, target] : slots) {
        plan.slots.push_back(slot);
        plan.slot_targets.push_back(target);
      }
      plan.fixed_cells = plan_fixed_cells(table, plan.slots, plan.slot_targets);
      plan.key_is_integer = table.columns[table.primary_key[0]].data_type.tag() == TypeTag::Integer;
      // This kind returns without a decode plan, so code that uses plan.decode must first rule
      // StoredCells out, as project_stored_entry_into does.
      return plan;
    }
    plan.kind = ProjectionPlan::Kind::ColumnList;
    plan.decode = decode_plan(table, plan.needed);
    return plan;
  }
  std::vector<std::size_t> refs;
  for (const SelectItem& item : items) {
    const auto* e = item.expression();
    // A wildcard has no expression, so a mixed list such as `*, a + 1` ends here with no plan.
    // Each item must qualify, since one that does not would leave a gap in the output row.
    if (e == nullptr || !(expr_is_row_computable(e->expr) || zone_free_text_cast(e->expr, table))) return std::nullopt;
    plan.exprs.push_back(e->expr);
    for (std::size_t p : collect_sorted_positions(e->expr, table.columns, select_services())) refs.push_back(p);
  }
  plan.kind = ProjectionPlan::Kind::Expressions;
  plan.needed = sorted_unique(std::move(refs));
  plan.decode = decode_plan(table, plan.needed);
  return plan;
}

std::vector<std::string> select_output_names(const std::vector<SelectItem>& items,
                                             const TableSchema& table) {
  std::vector<std::string> out;
  for (const SelectItem& item : items) {
    if (const auto* e = item.expression()) {
      out.push_back(frontend::output_name(*e));
    } else {
      // A wildcard adds one name per table column, matching the cells that column_positions
      // expands it to, so names and cells keep the same count and order.
      for (const TableColumn& c : table.columns) out.push_back(c.name);
    }
  }
  return out;
}

Result<Row, SqlError> project_row(const ProjectionPlan& plan, const TableSchema& table, Row row,
                                  const CancelFlag* interrupt) {
  switch (plan.kind) {
    case ProjectionPlan::Kind::AllColumns: return row;
    case ProjectionPlan::Kind::ColumnList:
    // StoredCells is handled here too, because the general scan delivers decoded full-width rows
    // whatever the plan's kind; positions then picks the cells from them.
    case ProjectionPlan::Kind::StoredCells: {
      Row out;
      out.reserve(plan.positions.size());
      // Cells are copied, not moved out, because a ColumnList may name the same position more than
      // once.
      for (std::size_t p : plan.positions) out.push_back(row[p]);
      return out;
    }
    case ProjectionPlan::Kind::Expressions: {
      eval::EvalScope scope;
      scope.columns = &table.column_map();
      scope.row = row;
      scope.interrupt = interrupt;
      const eval::EvalEnv env{scope};
      Row out;
      out.reserve(plan.exprs.size());
      for (const Expr& e : plan.exprs) out.push_back(ORV_TRY(eval::eval_expr_in_context(e, env)));
      return out;
    }
  }
  return row;
}

Result<Row, SqlError> project_stored_entry(const ProjectionPlan& plan, const TableSchema& table,
                                           EntryBytes key, EntryBytes value,
                                           const CancelFlag* interrupt) {
  Row out;
  ORV_CHECK(project_stored_entry_into(plan, table, key, value, interrupt, out));
  return out;
}

// Overwrites `out` completely for each kind, by assign or by move assignment, so a caller may pass
// the same row again for the next entry, even after its contents were moved away.
Result<void, SqlError> project_stored_entry_into(const ProjectionPlan& plan, const TableSchema& table,
                                                 EntryBytes key, EntryBytes value,
                                                 const CancelFlag* interrupt, Row& out) {
  if (plan.kind == ProjectionPlan::Kind::StoredCells) {
    out.assign(plan.positions.size(), Value());
    return read_stored_cells(plan, key, value, out);
  }
  const ColumnEvalContext context{select_services(), interrupt};
  if (plan.kind == ProjectionPlan::Kind::AllColumns) {
    out.assign(plan.decode->column_count, Value());
    return decode_row_with_virtuals(*plan.decode, key, value, out, context);
  }
  // The row is decoded at full table width because project_row and the evaluator address cells by
  // table position. Only the columns in plan.needed are asked of the decoder.
  Row row(plan.decode->column_count);
  ORV_CHECK(decode_row_with_virtuals(*plan.decode, key, value, row, context));
  out = ORV_TRY(project_row(plan, table, std::move(row), interrupt));
  return {};
}

// Tells whether an index walk can supply all needed columns without reading the table. The answer
// pairs a table position with the index item that holds it: with key column 0 and an index on
// column 1, needing {0, 1} gives the map {(1, 0)}, while needing column 2 as well gives none.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> index_covers_columns(
    const TableSchema& table, const AccessPath& path, std::span<const std::size_t> needed) {
  const auto* scan = std::get_if<IndexScan>(&path);
  if (scan == nullptr) return std::nullopt;
  const IndexSchema* index = nullptr;
  for (const IndexSchema& i : table.indexes) {
    if (i.name == scan->index_name) {
      index = &i;
      break;
    }
  }
  // An index with a predicate leaves out rows that do not meet it, and only the B-tree layout is
  // read as a list of column values, so other indexes are turned down.
  if (index == nullptr || index->predicate_expr || index->kind.tag != IndexKind::Tag::BTree) {
    return std::nullopt;
  }
  std::vector<std::pair<std::size_t, std::size_t>> map;
  for (std::size_t k = 0; k < index->columns.size(); ++k) {
    const IndexKey::Column* c = index->columns[k].column();
    // An expression item, or one under another collation, is not counted as a source of the
    // column's value. The column may still be covered by another item or by the primary key.
    if (c == nullptr || c->collation != Collation::Binary) continue;
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == c->position; });
    if (it != map.end()) {
      // A column listed twice in the index keeps one entry, pointing to its last item: an index on
      // (a, b, a) maps a to item 2.
      it->second = k;
    } else {
      map.emplace_back(c->position, k);
    }
  }
  for (std::size_t p : needed) {
    // Primary key columns need no index item, because an index entry carries the row's primary
    // key.
    const bool in_key = table.key_index_of(p).has_value();
    const bool mapped = std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.first == p; });
    if (!in_key && !mapped) return std::nullopt;
  }
  return map;
}

// Builds a key template when WHERE is nothing but one equality for each primary key column, each
// against a literal or a parameter. The key then decides the whole clause. Anything more or less
// answers none, and the statement is prepared as a filtered scan.
std::optional<std::vector<KeySlot>> pk_lookup_template(const frontend::SelectStmt& select,
                                                       const TableSchema& table) {
  if (!select.where_clause || table.primary_key.empty()) return std::nullopt;
  for (std::uint16_t p : table.primary_key) {
    const TableColumn& c = table.columns[p];
    // Under these collations values that compare equal need not be identical, so a single key
    // could miss rows that the equality accepts.
    if ((c.data_type.tag() == TypeTag::Text && c.collation != Collation::Binary) ||
        (c.data_type.tag() == TypeTag::Interval && c.collation == Collation::IntervalLength)) {
      return std::nullopt;
    }
  }
  std::vector<std::optional<KeySlot>> slots(table.primary_key.size());
  for (const Expr* leaf : split_conjuncts(*select.where_clause)) {
    const auto* b = leaf->as<Expr::BinaryOp>();
    if (b == nullptr || b->op != BinaryOperator::Eq) return std::nullopt;
    const Expr* col = b->left.get();
    const Expr* k = b->right.get();
    // Lets the column stand on either side: `5 = id` is turned into `id = 5`. With a column on
    // both sides no swap happens, and the comparison is refused below because the other side is
    // neither a literal nor a parameter.
    if (!col->is<Expr::Column>()) std::swap(col, k);
    if (!col->is<Expr::Column>()) return std::nullopt;
    const auto pos = find_column(table, col->as<Expr::Column>()->name);
    if (!pos) return std::nullopt;
    const auto key_index = table.key_index_of(*pos);
    // A column outside the key would need a filter. A key column asked twice, as in `id = 1 AND id
    // = 2`, would lose one of its conditions if the second took over the slot.
    if (!key_index || slots[*key_index]) return std::nullopt;
    if (const auto* l = k->as<Expr::Literal>()) {
      slots[*key_index] = KeySlot{l->value};
    } else if (const auto* p = k->as<Expr::Parameter>()) {
      // Only the parameter's number is kept; its value is looked up at each run, so one prepared
      // statement serves changing parameters.
      slots[*key_index] = KeySlot{p->index};
    } else {
      return std::nullopt;
    }
  }
  std::vector<KeySlot> out;
  for (auto& s : slots) {
    // For a key (a, b), `a = 1` alone leaves the slot of b unfilled; that is a key prefix, not a
    // lookup.
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<SingleTableSelect> prepare_single_table_select(const catalog::Catalog& catalog,
                                                             const frontend::SelectStmt& select) {
  if (!select_is_plain_source(select)) return std::nullopt;
  if (select.where_clause && expr_has_match_operator(*select.where_clause)) return std::nullopt;
  const std::string lowered = ascii_lowercase(*select.from).to_string();
  // Views, materialized views and system tables are ruled out by name before the table lookup, so
  // a prepared statement reads stored tables only.
  if (catalog.lookup_view(lowered) != nullptr) return std::nullopt;
  if (catalog.materialized_views().find(lowered) != catalog.materialized_views().end()) {
    return std::nullopt;
  }
  if (catalog.lookup_system_table(lowered) != nullptr) return std::nullopt;
  const TableSchema* table = catalog.lookup_table(*select.from);
  // One virtual column in the table is enough to refuse, whether or not the statement names it.
  if (table == nullptr || table->has_virtual()) return std::nullopt;
  if (!select.where_clause) return std::nullopt;
  auto shared_table = std::make_shared<const TableSchema>(*table);
  // Plans refer to the schema they were built over: build them over the copy
  // the prepared statement owns.
  auto projection = plan_projection(select.columns, *shared_table);
  if (!projection) return std::nullopt;
  SingleTableSelect out;
  out.output_names = select_output_names(select.columns, *shared_table);
  out.projection = std::move(*projection);
  out.table = shared_table;
  out.where = std::make_shared<const Expr>(*select.where_clause);
  if (auto tmpl = pk_lookup_template(select, *shared_table)) {
    out.kind = SingleTableSelect::Kind::KeyLookup;
    out.key_template = std::move(*tmpl);
  } else {
    out.kind = SingleTableSelect::Kind::FilteredScan;
    // Either template may turn out absent. They are matched to the parameters at run time, and
    // when neither yields keys the planner chooses the path.
    out.key_prefix = KeyPrefixTemplate::of(*shared_table, *out.where);
    out.listed_keys = ListedKeyTemplate::of(*shared_table, *out.where);
  }
  // Only a lookup takes a LIMIT: it has no order to keep while cutting.
  if (select.limit) {
    // limit_keeps_one_row has to pass before the next line reads the limit: it proves that the
    // LIMIT is an INTEGER literal of at least 1, so neither the access to the literal nor the
    // unsigned cast can go wrong.
    if (out.kind != SingleTableSelect::Kind::KeyLookup || !limit_keeps_one_row(select)) return std::nullopt;
    out.limit = static_cast<std::uint64_t>(select.limit->as<Expr::Literal>()->value.as_integer());
  }
  // The general scan must decode what WHERE reads as well as what is output: `SELECT b ... WHERE c
  // > 1` over columns a, b, c needs {1, 2}, though the projection alone needs only {1}.
  std::vector<std::size_t> needed = out.projection.needed;
  for (std::size_t p : collect_sorted_positions(*out.where, shared_table->columns, select_services())) {
    needed.push_back(p);
  }
  out.needed = sorted_unique(std::move(needed));
  // The filters are built over the schema and expression held by shared pointers, whose objects
  // stay at their addresses when the prepared statement is moved or copied. Building them over the
  // arguments of this function would tie them to the caller's lifetimes.
  auto filter = RowFilter::prepare(*shared_table, out.where.get(),
                                   std::span<const std::size_t>(out.needed), nullptr);
  if (!filter) return std::nullopt;
  out.filter = std::make_shared<const RowFilter>(std::move(*filter));
  auto unfiltered = RowFilter::prepare(*shared_table, nullptr, std::span<const std::size_t>(out.needed), nullptr);
  if (!unfiltered) return std::nullopt;
  out.unfiltered = std::make_shared<const RowFilter>(std::move(*unfiltered));
  return out;
}

bool key_equality_is_exact(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Integer:
    case TypeTag::Text:
    case TypeTag::Blob:
    case TypeTag::Boolean:
    case TypeTag::Time:
    case TypeTag::Date:
    case TypeTag::Timestamp: return true;
    // Zero has two encodings in floating point, 0.0 and -0.0, which compare equal. One key's bytes
    // therefore cannot stand for the equality, and zero is left to a road that applies the filter.
    case TypeTag::Real: return v.as_real() != 0.0;
    default: return false;
  }
}

namespace {

Result<QueryResult, SqlError> run_without_limit(const SingleTableSelect& prepared, EntrySource& source,
                                                const CancelFlag* interrupt, RowRecycler* recycler,
                                                RowSink* sink);

// Hands on at most `left` rows, then ends the run.
class LimitedSink final : public RowSink {
 public:
  LimitedSink(RowSink& inner, std::uint64_t left) : inner_(inner), left_(left) {}
  Result<bool, SqlError> row(Row& row) override {
    // Guards against being called again after the limit is used up, so the inner sink never gets a
    // row too many.
    if (left_ == 0) return false;
    --left_;
    const bool more = ORV_TRY(inner_.row(row));
    // Answers false together with the last allowed row, not at the one after it: with a limit of 1
    // the first row brings `left_` to 0 and the run ends without reading on.
    return more && left_ > 0;
  }

 private:
  RowSink& inner_;
  std::uint64_t left_;
};

}  // namespace

Result<QueryResult, SqlError> run_single_table_select(const SingleTableSelect& prepared,
                                                      EntrySource& source,
                                                      const CancelFlag* interrupt,
                                                      RowRecycler* recycler, RowSink* sink) {
  if (!prepared.limit) return run_without_limit(prepared, source, interrupt, recycler, sink);
  if (sink != nullptr) {
    LimitedSink limited(*sink, *prepared.limit);
    return run_without_limit(prepared, source, interrupt, recycler, &limited);
  }
  QueryResult out = ORV_TRY(run_without_limit(prepared, source, interrupt, recycler, nullptr));
  // Cutting after the run costs little, because prepare_single_table_select sets a limit only on
  // key lookups, which find one row at most.
  if (out.rows.size() > *prepared.limit) out.rows.resize(static_cast<std::size_t>(*prepared.limit));
  return out;
}

namespace {

// The key of a lookup whose every key column is asked by a value of the
// column's own type (INTEGER by INTEGER, TEXT by TEXT of the same type) into
// `key`; false, with `key` to be ignored, for any other slot or a parameter
// out of range.
bool own_typed_key(const SingleTableSelect& prepared, std::span<const Value> params, KeyBuffer& key) {
  const TableSchema& table = *prepared.table;
  key.reserve(16 * prepared.key_template.size());
  for (std::size_t i = 0; i < prepared.key_template.size(); ++i) {
    const KeySlot& slot = prepared.key_template[i];
    const auto* n = std::get_if<std::size_t>(&slot.source);
    // A slot holds either a literal or a parameter number counted from 1. Number 0 or one past the
    // list gives a null pointer and the answer false; the slower loop in run_without_limit then
    // reports the count mismatch.
    const Value* v = n == nullptr ? &std::get<Value>(slot.source)
                                  : (*n >= 1 && *n <= params.size() ? &params[*n - 1] : nullptr);
    if (v == nullptr) return false;
    const DataType& type = table.columns[table.primary_key[i]].data_type;
    const bool own = (type.tag() == TypeTag::Integer && v->is(TypeTag::Integer)) ||
                     (type.tag() == TypeTag::Text && v->is(TypeTag::Text) && v->data_type() == type);
    if (!own || !encode_key_value(*v, key)) return false;
  }
  return true;
}

Result<QueryResult, SqlError> run_without_limit(const SingleTableSelect& prepared, EntrySource& source,
                                                const CancelFlag* interrupt, RowRecycler* recycler,
                                                RowSink* sink) {
  const TableSchema& table = *prepared.table;
  QueryResult out;
  out.columns = prepared.output_names;
  RowOutput output(out.rows, sink);
  std::optional<AccessPath> path;
  // The key enforces the whole WHERE clause: fetch and project.
  auto fetch_by_key = [&](EntryBytes key) -> Result<QueryResult, SqlError> {
    if (is_cancelled(interrupt)) return std::unexpected(SqlError(StorageError::Interrupted{}));
    ORV_CHECK(source.get_visit(table.name, key, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      Row row = ORV_TRY(project_stored_entry(prepared.projection, table, k, v, interrupt));
      ORV_CHECK(output.add(row));
      return true;
    }));
    return std::move(out);
  };
  if (prepared.kind == SingleTableSelect::Kind::KeyLookup) {
    const auto params = eval::statement_params();
    // One INTEGER key column asked by an INTEGER: its key straight away, as
    // the steps below would build it.
    if (prepared.key_template.size() == 1 &&
        table.columns[table.primary_key[0]].data_type.tag() == TypeTag::Integer) {
      const KeySlot& slot = prepared.key_template[0];
      const auto* n = std::get_if<std::size_t>(&slot.source);
      const Value* v = n == nullptr ? &std::get<Value>(slot.source)
                                    : (*n >= 1 && *n <= params.size() ? &params[*n - 1] : nullptr);
      // The temporary key buffer lives until the end of the full expression, so its view stays
      // valid during the fetch. A value of another type, or a missing parameter, goes on to the
      // general steps.
      if (v != nullptr && v->is(TypeTag::Integer)) return fetch_by_key(integer_value_key(v->as_integer()).view());
    }
    // Every key column asked by a value of its own type, INTEGER by INTEGER
    // or TEXT by TEXT: the conversion below keeps each value as it is and
    // finds it exact, so the key is the values' encodings in order.
    if (KeyBuffer key; own_typed_key(prepared, params, key)) return fetch_by_key(key);
    PkLookup lookup;
    lookup.values.reserve(prepared.key_template.size());
    bool exact = true;
    for (std::size_t i = 0; i < prepared.key_template.size(); ++i) {
      const KeySlot& slot = prepared.key_template[i];
      const Value* v;
      if (const auto* n = std::get_if<std::size_t>(&slot.source)) {
        if (*n < 1 || *n > params.size()) {
          return std::unexpected(SqlError::ParameterCountMismatch{*n, params.size()});
        }
        v = &params[*n - 1];
      } else {
        v = &std::get<Value>(slot.source);
      }
      auto b = bound_literal(table.columns[table.primary_key[i]].data_type, BinaryOperator::Eq, *v);
      // A value that cannot be turned into an equality on the column's type ends the loop with
      // fewer values than key columns. That shortfall is what later tells this case apart from one
      // that is merely inexact.
      if (!b || b->op != BinaryOperator::Eq) {
        exact = false;
        break;
      }
      exact = exact && key_equality_is_exact(b->value);
      lookup.values.push_back(std::move(b->value));
    }
    if (exact) {
      if (is_cancelled(interrupt)) return std::unexpected(SqlError(StorageError::Interrupted{}));
      const KeyBuffer key = ORV_TRY(encode_key_values(lookup.values));
      return fetch_by_key(key);
    }
    // Reached only when the key is not exact. If every value was converted, the lookup still
    // serves as the path, but goes through scan_each, which applies the full WHERE. If the loop
    // broke off, the path stays unset and the planner chooses one.
    if (lookup.values.size() == prepared.key_template.size()) path = std::move(lookup);
  }
  // A short key list deciding the WHERE: its rows by key, as the listed-key
  // road reads them.
  if (prepared.listed_keys && in_list_keys_enabled()) {
    std::vector<std::int64_t> ids;
    if (prepared.listed_keys->ids(eval::statement_params(), ids)) {
      // Nothing changes the table until the last key: neighbouring keys
      // share their leaf. A sink may run statements of its own, so it meets
      // the source as it was.
      const bool shared = sink == nullptr;
      if (shared) source.keep_leaf(true);
      // The loop runs inside a lambda so that an error or a cancel returns only from there.
      // keep_leaf(false) is then reached on failure too, before the error is passed on.
      Result<void, SqlError> done = [&]() -> Result<void, SqlError> {
        bool more = true;
        for (std::size_t i = 0; i < ids.size() && more; ++i) {
          if (is_cancelled(interrupt)) return std::unexpected(SqlError(StorageError::Interrupted{}));
          ORV_CHECK(source.get_visit(table.name, integer_value_key(ids[i]).view(),
                                     [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
                                       Row row = ORV_TRY(project_stored_entry(prepared.projection, table, k, v, interrupt));
                                       // `more` carries a sink's refusal out of the visitor, so
                                       // the loop stops before it fetches the next key.
                                       more = ORV_TRY(output.add(row));
                                       return more;
                                     }));
        }
        return {};
      }();
      if (shared) source.keep_leaf(false);
      ORV_CHECK(std::move(done));
      return out;
    }
  }
  // A prefix deciding the WHERE, as the planner would find it; such a WHERE
  // lists no keys.
  bool lists_no_keys = false;
  // A key lookup may already have left a path, which must not be replaced. When the prefix
  // template yields nothing for these parameters, the planner below takes over.
  if (!path && prepared.key_prefix) {
    if (auto prefix = prepared.key_prefix->scan(eval::statement_params())) {
      path = std::move(*prefix);
      lists_no_keys = true;
    }
  }
  if (!path) {
    path = plan_access_path(table, prepared.where.get(), true);
    // Listed keys are fetched by scan_each, cheaper than any index walk.
    const bool listed = in_list_keys(table, prepared.where.get(), *path).has_value();
    // The covering road is tried only when no listed keys apply, and may itself decline with none,
    // in which case the chosen path is scanned as usual.
    if (auto covered = listed ? std::optional<QueryResult>()
                              : ORV_TRY(covering_index_select(prepared, *path, source, interrupt))) {
      if (sink == nullptr) return std::move(*covered);
      // The covering road gathers its rows first, so they are handed on afterwards; a refusal by
      // the sink drops the remaining ones. The returned result then carries only the column names.
      for (Row& row : covered->rows) {
        if (!ORV_TRY(sink->row(row))) break;
      }
      return out;
    }
  }
  // `exact` means that the bounds decide the whole WHERE, so no filter runs on this road. Listed
  // keys are excluded because scan_each reads just those keys instead of the range.
  if (const auto* range = std::get_if<PkRangeScan>(&*path);
      range != nullptr && range->exact && !in_list_keys(table, prepared.where.get(), *path)) {
    if (is_cancelled(interrupt)) return std::unexpected(SqlError(StorageError::Interrupted{}));
    ORV_CHECK(exact_range_rows(prepared, *range, source, interrupt, recycler, sink, out.rows));
    return out;
  }
  ScanOptions options;
  options.filter = prepared.where.get();
  // Decodes the union of output and WHERE columns, as the filter sees the row before the
  // projection does. No limit is set in the options, since run_single_table_select applies it from
  // outside.
  options.columns = std::span<const std::size_t>(prepared.needed);
  options.interrupt = interrupt;
  options.prepared = prepared.filter.get();
  options.prepared_unfiltered = prepared.unfiltered.get();
  options.lists_no_keys = lists_no_keys;
  struct Project final : RowSink {
    const SingleTableSelect& prepared;
    const CancelFlag* interrupt;
    RowOutput& output;
    Project(const SingleTableSelect& p, const CancelFlag* i, RowOutput& o)
        : prepared(p), interrupt(i), output(o) {}
    Result<bool, SqlError> row(Row& r) override {
      // scan_each reuses its row buffer, so moving from it is allowed and spares a copy where the
      // projection returns the row unchanged.
      Row projected = ORV_TRY(project_row(prepared.projection, *prepared.table, std::move(r), interrupt));
      return output.add(projected);
    }
  } project(prepared, interrupt, output);
  ORV_CHECK(scan_each(source, table, *path, options, project));
  return out;
}

}  // namespace

std::optional<ProjectionPlan> plain_projection_plan(const frontend::SelectStmt& select,
                                                    const TableSchema& table) {
  // The counterpart of prepare_single_table_select, which demands a WHERE clause: here every entry
  // of the table is a result row, so no filter is needed.
  if (!select_is_plain_source(select) || select.where_clause || select.limit) return std::nullopt;
  return plan_projection(select.columns, table);
}

Result<std::optional<QueryResult>, SqlError> plain_projection_scan(
    const frontend::SelectStmt& select, const TableSchema& table, EntrySource& source,
    const CancelFlag* interrupt, RowSink* sink) {
  auto plan = plain_projection_plan(select, table);
  if (!plan) return std::optional<QueryResult>();
  QueryResult out;
  out.columns = select_output_names(select.columns, table);
  if (is_cancelled(interrupt) || source.interrupted()) {
    return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  if (sink == nullptr) {
    // The count only sizes the list. If it cannot be read, or reaches 2^24 entries, nothing is
    // reserved and the rows grow as they come; a failed count does not fail the query.
    if (auto n = source.entry_count(table.name); n && *n < (1u << 24)) out.rows.reserve(*n);
  }
  RowOutput output(out.rows, sink);
  Row row;  // a sink takes each row before the next: one block serves them all
  ORV_CHECK(source.walk_with(table.name, {}, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    // Without a sink, add moves the row into the result and leaves the buffer in an unspecified
    // state. That is harmless because the projection overwrites it in full for each entry.
    ORV_CHECK(project_stored_entry_into(*plan, table, k, v, interrupt, row));
    return output.add(row);
  }));
  return std::optional<QueryResult>(std::move(out));
}

}  // namespace orvanta::sql::plan
