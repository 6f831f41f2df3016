#include "sql/select/columns_read.h"

#include <algorithm>

#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {
namespace {

// Collects resolved column positions; `complete` turns false at the first
// node whose reads cannot be told from its column references.
struct ColumnCollector final : frontend::ExprVisitor {
  explicit ColumnCollector(const ColumnMap& map) : map(map) {}
  frontend::WalkStep visit(const Expr& x) override {
    if (x.is<Expr::WindowFunction>() || x.is<Expr::Exists>() || x.is<Expr::ScalarSubquery>() ||
        x.is<Expr::InSubquery>() || x.is<Expr::Quantified>()) {
      complete = false;
      return frontend::WalkStep::Stop;
    }
    if (const auto* c = x.as<Expr::Column>()) return add(map.resolve(c->name));
    if (const auto* q = x.as<Expr::QualifiedColumn>()) return add(map.resolve_qualified(q->table, q->column));
    return frontend::WalkStep::Continue;
  }
  template <class R>
  frontend::WalkStep add(const R& resolved) {
    if (!resolved) {
      complete = false;
      return frontend::WalkStep::Stop;
    }
    positions.push_back(*resolved);
    return frontend::WalkStep::Continue;
  }
  const ColumnMap& map;
  std::vector<std::size_t> positions;
  bool complete = true;
};

}  // namespace

std::optional<std::vector<std::size_t>> columns_read_by(const frontend::SelectStmt& select,
                                                        const TableSchema& table) {
  if (table.has_virtual()) return std::nullopt;
  ColumnCollector collector(table.column_map());
  auto take = [&collector](const Expr& e) { return frontend::walk(e, collector) && collector.complete; };
  for (const frontend::SelectItem& item : select.columns) {
    const auto* e = item.expression();
    if (e == nullptr || !take(e->expr)) return std::nullopt;
  }
  if (select.where_clause && !take(*select.where_clause)) return std::nullopt;
  for (const Expr& e : select.group_by) {
    if (!take(e)) return std::nullopt;
  }
  if (select.having && !take(*select.having)) return std::nullopt;
  for (const frontend::OrderByItem& item : select.order_by) {
    if (!take(item.expr)) return std::nullopt;
  }
  if (select.limit && !take(*select.limit)) return std::nullopt;
  if (select.offset && !take(*select.offset)) return std::nullopt;
  std::vector<std::size_t>& positions = collector.positions;
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  if (positions.size() == table.columns.size()) return std::nullopt;
  return std::move(positions);
}

}  // namespace orvanta::sql::select
