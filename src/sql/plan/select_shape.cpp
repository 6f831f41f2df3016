/*
 * Picks how a one-table SELECT is answered and holds two of the ways to answer it.
 * choose_select_shape tests the statement against the shapes in a fixed order, where the first
 * match wins, and falls back to the plain shape. count_star_from_catalog repeats the test that led
 * to its shape and returns no result when it fails; count_star_declined builds the error for a
 * caller left in that position. index_scan_select serves the plain shape: it plans an access path
 * from WHERE and runs it through scan_index.
 */
#include "sql/plan/select_shape.h"

#include <algorithm>

#include "common/storage_error.h"
#include "sql/frontend/query.h"
#include "sql/plan/ann_topk_plan.h"
#include "sql/plan/sort_limit.h"
#include "sql/plan/vector_topk_plan.h"

namespace orvanta::sql::plan {

namespace {

// The one select item is the bare COUNT(*), and nothing filters or groups.
const frontend::SelectItem::Expression* count_star_item(const frontend::SelectStmt& s) {
  if (s.columns.size() != 1 || s.where_clause || !s.group_by.empty() || s.having) return nullptr;
  const auto* item = s.columns[0].expression();
  // An item without an expression gives a null pointer here, so that has to be tested before the
  // expression is read.
  if (item == nullptr || !item->expr.is<Expr::CountStar>()) return nullptr;
  return item;
}

}  // namespace

std::optional<std::string_view> select_shape_label(SelectShapeKind kind) {
  switch (kind) {
    case SelectShapeKind::CountStarFromCatalog: return "COUNT(*) FROM CATALOG";
    case SelectShapeKind::StreamAggregate: return "STREAM AGGREGATE (fused scan+aggregate)";
    case SelectShapeKind::StreamGroupBy: return "STREAM GROUP BY (fused scan+group)";
    case SelectShapeKind::AnnTopk: return "ANN TOP-K (approximate index)";
    case SelectShapeKind::VectorTopk: return "VECTOR TOP-K (exact, streaming)";
    case SelectShapeKind::TopkScan: return "TOPK SCAN (fused scan+filter+sort+limit)";
    case SelectShapeKind::IndexExtremes: return "MIN/MAX FROM INDEX (one read per index end)";
    case SelectShapeKind::OrderedIndexWalk: return "ORDERED INDEX WALK (fused walk+filter+limit)";
    case SelectShapeKind::Plain: return std::nullopt;
  }
  return std::nullopt;
}

Result<SelectShape, SqlError> choose_select_shape(const frontend::SelectStmt& select,
                                                  const TableSchema& table,
                                                  OrderByCheck order_by_check, bool allow_ann) {
  const bool names_outputs =
      std::any_of(select.order_by.begin(), select.order_by.end(), [](const frontend::OrderByItem& i) {
        return i.output_ordinal.has_value() || i.output_name.has_value();
      });
  // Runs ahead of the shape tests so that a bad output name or position is reported whichever
  // shape would have matched, the COUNT(*) one included.
  if (names_outputs && order_by_check != nullptr) ORV_CHECK(order_by_check(select, table));
  if (count_star_item(select) != nullptr) return SelectShape{SelectShapeKind::CountStarFromCatalog};
  // The fused aggregate, streaming GROUP BY and top-k scan shapes are not
  // applicable until their executors exist.
  if (allow_ann && ORV_TRY(plan_ann_topk(select, table))) return SelectShape{SelectShapeKind::AnnTopk};
  if (ORV_TRY(plan_vector_topk_shape(select, table))) return SelectShape{SelectShapeKind::VectorTopk};
  return SelectShape{SelectShapeKind::Plain};
}

Result<std::optional<QueryResult>, SqlError> count_star_from_catalog(
    const frontend::SelectStmt& select, EntrySource& source, std::string_view table,
    const CancelFlag* interrupt) {
  const auto* item = count_star_item(select);
  if (item == nullptr) return std::optional<QueryResult>();
  const auto cancelled = [&] { return is_cancelled(interrupt) || source.interrupted(); };
  if (cancelled()) return std::unexpected(SqlError(StorageError::Interrupted{}));
  const std::uint64_t count = ORV_TRY(source.entry_count(table));
  // Asked a second time after the count is read, so a cancel that arrives during that read still
  // ends in Interrupted instead of a result.
  if (cancelled()) return std::unexpected(SqlError(StorageError::Interrupted{}));
  QueryResult out;
  out.columns.push_back(item->alias ? *item->alias : std::string("COUNT(*)"));
  out.rows.push_back(Row{Value::integer(static_cast<std::int64_t>(count))});
  // LIMIT and OFFSET work on the finished single row, so `SELECT COUNT(*) FROM t LIMIT 0` keeps
  // its column name and has no rows.
  ORV_CHECK(eval_limit_offset(out.rows, select));
  return std::optional<QueryResult>(std::move(out));
}

SqlError count_star_declined() {
  return SqlError::Unsupported{"count-star strategy was chosen but the shortcut declined"};
}

Result<ScanRows, SqlError> index_scan_select(EntrySource& source, const TableSchema& table,
                                             const frontend::SelectStmt& select,
                                             const CancelFlag* interrupt) {
  // A null pointer stands for a statement without WHERE. The planner and the scan get the same
  // clause, so the path and the filter cannot disagree.
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  const AccessPath path = plan_access_path(table, where, true);
  ScanOptions options;
  options.filter = where;
  options.interrupt = interrupt;
  return scan_index(source, table, path, options);
}

}  // namespace orvanta::sql::plan
