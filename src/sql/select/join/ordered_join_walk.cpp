#include "sql/select/join/ordered_join_walk.h"

#include <algorithm>
#include <limits>

#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/eval/column_binding.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/access_path.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/rows/key_encoding.h"
#include "sql/select/join/hash_join.h"
#include "sql/select/join/keyed_fetch.h"
#include "sql/select/join/pipeline_columns.h"
#include "sql/select/output_columns.h"
#include "sql/select/post_scan_pipeline.h"

namespace orvanta::sql::select {
namespace {

using frontend::BinaryOperator;
using frontend::JoinType;

// Outer rows joined per batch: enough to spread a lookup pass over many
// rows, few enough that a page does not read far past its last row.
constexpr std::uint64_t kMinBatch = 16;
constexpr std::uint64_t kMaxBatch = 4096;

// AND and OR nest at most this deep before the bound analysis gives up (the
// key is then unbounded, which is always sound).
constexpr int kMaxBoundDepth = 64;

std::optional<std::size_t> scope_position(const Expr& e, const ColumnMap& map) {
  Result<std::size_t, SqlError> p = std::unexpected(SqlError::Unsupported{""});
  if (const auto* c = e.as<Expr::Column>()) p = map.resolve(c->name);
  if (const auto* q = e.as<Expr::QualifiedColumn>()) p = map.resolve_qualified(q->table, q->column);
  return p ? std::optional<std::size_t>(*p) : std::nullopt;
}

// The integer keys a WHERE clause leaves possible for one INTEGER key
// column: inclusive bounds, none on a side that is open.
struct KeySpan {
  std::optional<std::int64_t> lo;
  std::optional<std::int64_t> hi;
  bool empty = false;

  static KeySpan none() { return KeySpan{std::nullopt, std::nullopt, true}; }
};

KeySpan both(const KeySpan& a, const KeySpan& b) {
  if (a.empty || b.empty) return KeySpan::none();
  KeySpan out;
  out.lo = a.lo && b.lo ? std::max(*a.lo, *b.lo) : (a.lo ? a.lo : b.lo);
  out.hi = a.hi && b.hi ? std::min(*a.hi, *b.hi) : (a.hi ? a.hi : b.hi);
  out.empty = out.lo && out.hi && *out.lo > *out.hi;
  return out;
}

KeySpan either(const KeySpan& a, const KeySpan& b) {
  if (a.empty) return b;
  if (b.empty) return a;
  KeySpan out;
  if (a.lo && b.lo) out.lo = std::min(*a.lo, *b.lo);
  if (a.hi && b.hi) out.hi = std::max(*a.hi, *b.hi);
  return out;
}

BinaryOperator mirrored(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Lt: return BinaryOperator::Gt;
    case BinaryOperator::Gt: return BinaryOperator::Lt;
    case BinaryOperator::LtEq: return BinaryOperator::GtEq;
    case BinaryOperator::GtEq: return BinaryOperator::LtEq;
    default: return op;
  }
}

// `key op constant` as the keys it admits; open when the constant does not
// bound an INTEGER key exactly.
KeySpan comparison_span(BinaryOperator op, const Expr& constant) {
  const std::optional<Value> value = plan::constant_value(constant);
  if (!value) return {};
  const std::optional<plan::KeyBound> bound = plan::bound_literal(DataType(TypeTag::Integer), op, *value);
  if (!bound || !bound->value.is(TypeTag::Integer)) return {};
  const std::int64_t v = bound->value.as_integer();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  KeySpan out;
  switch (bound->op) {
    case BinaryOperator::Eq: out.lo = out.hi = v; break;
    case BinaryOperator::GtEq: out.lo = v; break;
    case BinaryOperator::Gt:
      if (v == kMax) return KeySpan::none();
      out.lo = v + 1;
      break;
    case BinaryOperator::LtEq: out.hi = v; break;
    case BinaryOperator::Lt:
      if (v == kMin) return KeySpan::none();
      out.hi = v - 1;
      break;
    default: break;
  }
  return out;
}

// The keys of column `key` (a scope position) for which `e` can hold.
KeySpan key_span(const Expr& e, const ColumnMap& map, std::size_t key, int depth) {
  if (depth > kMaxBoundDepth) return {};
  const auto is_key = [&](const Expr& x) { return scope_position(x, map) == std::optional<std::size_t>(key); };
  if (const auto* b = e.as<Expr::BinaryOp>()) {
    if (b->op == BinaryOperator::And) {
      return both(key_span(*b->left, map, key, depth + 1), key_span(*b->right, map, key, depth + 1));
    }
    if (b->op == BinaryOperator::Or) {
      return either(key_span(*b->left, map, key, depth + 1), key_span(*b->right, map, key, depth + 1));
    }
    if (b->op != BinaryOperator::Eq && b->op != BinaryOperator::Lt && b->op != BinaryOperator::LtEq &&
        b->op != BinaryOperator::Gt && b->op != BinaryOperator::GtEq) {
      return {};
    }
    if (is_key(*b->left)) return comparison_span(b->op, *b->right);
    if (is_key(*b->right)) return comparison_span(mirrored(b->op), *b->left);
    return {};
  }
  if (const auto* between = e.as<Expr::Between>(); between != nullptr && !between->negated && is_key(*between->expr)) {
    return both(comparison_span(BinaryOperator::GtEq, *between->low),
                comparison_span(BinaryOperator::LtEq, *between->high));
  }
  if (const auto* in = e.as<Expr::InList>(); in != nullptr && !in->negated && is_key(*in->expr)) {
    KeySpan out = KeySpan::none();
    for (const Expr& item : in->list) out = either(out, comparison_span(BinaryOperator::Eq, item));
    return out;
  }
  return {};
}

// The first table's walk: its key range under the WHERE, else all of it.
std::optional<plan::AccessPath> first_table_path(const OrderedJoinInput& in, const ColumnMap& map) {
  const TableSchema& first = in.tables[0];
  const std::size_t key = first.primary_key[0];
  if (!in.select->where_clause || first.columns[key].data_type.tag() != TypeTag::Integer) {
    return plan::AccessPath{plan::FullScan{}};
  }
  const KeySpan span = key_span(*in.select->where_clause, map, in.starts[0] + key, 0);
  if (span.empty) return std::nullopt;
  if (!span.lo && !span.hi) return plan::AccessPath{plan::FullScan{}};
  plan::PkRangeScan range;
  range.key_columns = first.primary_key.size();
  if (span.lo) {
    range.bounds.push_back({BinaryOperator::GtEq, Value::integer(*span.lo)});
    (void)encode_key_value(Value::integer(*span.lo), range.start);
  }
  if (span.hi) range.bounds.push_back({BinaryOperator::LtEq, Value::integer(*span.hi)});
  return plan::AccessPath{std::move(range)};
}

// Takes the first table's rows in batches and keeps the joined rows that
// pass the WHERE, until `wanted` are kept.
class BatchedJoin final : public plan::RowSink {
 public:
  // `narrow`, when given, picks the values of each kept row (the
  // pipeline's columns).
  BatchedJoin(const OrderedJoinInput& in, const PipelineInput& pipeline, std::uint64_t wanted, std::uint64_t batch,
              const std::vector<std::size_t>* narrow)
      : in_(in), map_(in.scope), scope_(make_eval_scope(pipeline.context, &map_)), wanted_(wanted), batch_size_(batch),
        narrow_(narrow) {
    if (in.select->where_clause) {
      bound_where_ = eval::bind_column_positions(*in.select->where_clause, map_);
      where_ = bound_where_ ? &*bound_where_ : &*in.select->where_clause;
    }
    maps_.reserve(in.keys.size());
    for (std::size_t k = 1; k < in.tables.size(); ++k) {
      maps_.emplace_back(in.scope.first(in.starts[k] + in.tables[k].columns.size()));
    }
  }

  Result<bool, SqlError> row(Row& r) override {
    Row out;
    out.reserve(in_.scope.size());
    for (Value& v : r) out.push_back(std::move(v));
    batch_.push_back(std::move(out));
    if (batch_.size() < batch_size_) return true;
    ORV_CHECK(flush());
    return !done();
  }

  // Joins and filters the rows taken since the last flush.
  Result<void, SqlError> flush() {
    if (batch_.empty() || done()) return {};
    if (in_.source->interrupted()) return std::unexpected(SqlError(StorageError::Interrupted{}));
    std::vector<Row> rows = std::move(batch_);
    batch_ = {};
    // Per joined table, the rows its lookups reached and what they looked up,
    // kept for the batch so a later alias of the same table reuses them.
    std::vector<std::vector<Row>> reached_rows(in_.tables.size());
    std::vector<KeyedLookups> lookups(in_.tables.size());
    for (std::size_t k = 1; k < in_.tables.size(); ++k) {
      const frontend::JoinClause& join = in_.select->joins[k - 1];
      KeyedFetchInput fetch;
      fetch.source = in_.source;
      fetch.table = &in_.tables[k];
      fetch.kind = join.join_type;
      fetch.keys = in_.keys[k - 1];
      fetch.left = rows;
      fetch.needed = in_.columns[k];
      fetch.cancel = in_.cancel;
      fetch.earlier = same_table_lookups(k, lookups);
      fetch.made = &lookups[k];
      std::optional<std::vector<Row>> reached = ORV_TRY(fetch_join_rows_by_key(fetch));
      if (!reached) {
        declined_ = true;
        return {};
      }
      reached_rows[k] = std::move(*reached);
      lookups[k].rows = reached_rows[k];
      JoinInput input;
      input.kind = join.join_type;
      input.on = join.on_clause ? &*join.on_clause : nullptr;
      input.scope = &maps_[k - 1];
      input.left_width = in_.starts[k];
      input.right_width = in_.tables[k].columns.size();
      input.keys = in_.keys[k - 1];
      input.row_capacity = in_.scope.size();
      input.context.cancel = in_.cancel;
      rows = ORV_TRY(hash_join(std::move(rows), reached_rows[k], input));
    }
    for (Row& row : rows) {
      if (kept_.size() >= wanted_) break;
      if (where_ != nullptr) {
        scope_.row = row;
        const Value holds = ORV_TRY(eval::eval_expr_in_context(*where_, eval::EvalEnv{scope_, nullptr}));
        if (!row_condition_holds(holds)) continue;
      }
      kept_.push_back(narrow_ != nullptr ? narrowed_row(row, *narrow_) : std::move(row));
    }
    return {};
  }

  // The lookups of an earlier joined table of this batch that is table `k`
  // read for the same columns, if any.
  const KeyedLookups* same_table_lookups(std::size_t k, std::span<const KeyedLookups> lookups) const {
    for (std::size_t j = 1; j < k; ++j) {
      if (in_.tables[j].name == in_.tables[k].name &&
          std::ranges::equal(in_.columns[j], in_.columns[k])) {
        return &lookups[j];
      }
    }
    return nullptr;
  }

  bool done() const { return declined_ || kept_.size() >= wanted_; }
  bool declined() const { return declined_; }
  std::vector<Row> take() { return std::move(kept_); }

 private:
  const OrderedJoinInput& in_;
  ColumnMap map_;
  // The WHERE bound to scope positions when it can be, else as written.
  std::optional<Expr> bound_where_;
  const Expr* where_ = nullptr;
  eval::EvalScope scope_;
  std::vector<ColumnMap> maps_;  // per join: the scope its ON condition sees
  std::uint64_t wanted_;
  std::uint64_t batch_size_;
  const std::vector<std::size_t>* narrow_;
  std::vector<Row> batch_;
  std::vector<Row> kept_;
  bool declined_ = false;
};

// Whether ORDER BY item `i` is the first table's i-th key column, ascending,
// under a collation whose order is the stored one, and not an output
// column's name (which the pipeline would resolve first).
bool orders_by_key(const OrderedJoinInput& in, const ColumnMap& map, std::size_t i) {
  const frontend::OrderByItem& item = in.select->order_by[i];
  const TableSchema& first = in.tables[0];
  if (item.descending || item.output_ordinal || item.output_name || i >= first.primary_key.size()) return false;
  const std::size_t key = first.primary_key[i];
  if (scope_position(item.expr, map) != std::optional<std::size_t>(in.starts[0] + key)) return false;
  if (const auto* c = item.expr.as<Expr::Column>()) {
    for (const frontend::SelectItem& out : in.select->columns) {
      const frontend::SelectItem::Expression* e = out.expression();
      if (e != nullptr && e->alias && eq_ignore_ascii_case(*e->alias, c->name)) return false;
    }
  }
  const TableColumn& column = first.columns[key];
  if (column.collation != Collation::Binary && column.collation != kNoCollation) return false;
  const TypeTag t = column.data_type.tag();
  return t != TypeTag::Interval && t != TypeTag::Array && t != TypeTag::Vector;
}

}  // namespace

bool ordered_join_shape(const OrderedJoinInput& in) {
  const frontend::SelectStmt& select = *in.select;
  if (select.joins.empty() || in.tables.size() != select.joins.size() + 1 || in.keys.size() != select.joins.size()) {
    return false;
  }
  if (!select.limit || select.order_by.empty() || select.distinct || !select.group_by.empty() || select.having) {
    return false;
  }
  if (choose_pipeline_road(select) != PipelineRoad::Plain || in.tables[0].primary_key.empty()) return false;
  for (std::size_t k = 1; k < in.tables.size(); ++k) {
    const JoinType kind = select.joins[k - 1].join_type;
    if (kind != JoinType::Inner && kind != JoinType::Cross && kind != JoinType::Left) return false;
    if (!keyed_fetch_pair(in.tables[k], *in.keys[k - 1])) return false;
  }
  const ColumnMap map(in.scope);
  for (std::size_t i = 0; i < select.order_by.size(); ++i) {
    if (!orders_by_key(in, map, i)) return false;
  }
  return true;
}

Result<std::optional<QueryResult>, SqlError> walk_ordered_join(const OrderedJoinInput& in) {
  const std::optional<std::uint64_t> wanted = descending_row_limit(*in.select);
  if (!wanted || *wanted == 0) return std::optional<QueryResult>();
  const std::uint64_t batch = std::clamp(*wanted, kMinBatch, kMaxBatch);
  for (std::size_t k = 1; k < in.tables.size(); ++k) {
    if (!keyed_fetch_applies(*in.source, in.tables[k], in.select->joins[k - 1].join_type, *in.keys[k - 1], batch)) {
      return std::optional<QueryResult>();
    }
  }
  // The kept rows hold only the columns the statement names.
  const std::optional<PipelineColumns> narrow = narrowed_pipeline_columns(*in.select, in.scope);
  PipelineInput pipeline = columns_pipeline_input(
      narrow ? std::span<const TableColumn>(narrow->columns) : in.scope, *in.select, in.cancel, true);
  pipeline.rows_ordered = true;
  const ColumnMap map(in.scope);
  const std::optional<plan::AccessPath> path = first_table_path(in, map);
  std::vector<Row> kept;
  if (path) {
    BatchedJoin join(in, pipeline, *wanted, batch, narrow ? &narrow->positions : nullptr);
    plan::ScanOptions options;
    options.interrupt = in.cancel;
    if (in.columns[0].size() < in.tables[0].columns.size()) options.columns = in.columns[0];
    ORV_CHECK(plan::scan_each(*in.source, in.tables[0], *path, options, join));
    ORV_CHECK(join.flush());
    if (join.declined()) return std::optional<QueryResult>();
    kept = join.take();
  }
  return std::optional<QueryResult>(ORV_TRY(run_select_pipeline(std::move(kept), pipeline)));
}

}  // namespace orvanta::sql::select
