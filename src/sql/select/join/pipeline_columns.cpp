/*
 * Picks the columns of a joined row that a statement refers to, and cuts rows down to them. The
 * references are gathered from the whole statement, resolved once to choose the columns, then
 * resolved again over the chosen ones; a disagreement gives the narrowing up. The positions that
 * come out are what narrowed_row takes to cut each joined row.
 */
#include "sql/select/join/pipeline_columns.h"

#include <string_view>

#include "sql/frontend/expr_walk.h"
#include "sql/rows/column_map.h"
#include "sql/select/statement_walk.h"

namespace orvanta::sql::select {
namespace {

// A column reference as written: a qualifier (empty for a bare name) and a name.
struct Reference {
  std::string_view table;
  std::string_view column;
};

Result<std::size_t, SqlError> resolve(const ColumnMap& map, const Reference& ref) {
  return ref.table.empty() ? map.resolve(ref.column) : map.resolve_qualified(ref.table, ref.column);
}

}  // namespace

std::optional<PipelineColumns> narrowed_pipeline_columns(const frontend::SelectStmt& select,
                                                         std::span<const TableColumn> scope) {
  for (const frontend::SelectItem& item : select.columns) {
    if (item.expression() == nullptr) return std::nullopt;
  }
  if (select_has_subquery(select)) return std::nullopt;
  struct Collect final : frontend::ExprVisitor {
    std::vector<Reference> refs;
    frontend::WalkStep visit(const Expr& e) override {
      if (const auto* c = e.as<Expr::Column>()) refs.push_back({{}, c->name});
      if (const auto* q = e.as<Expr::QualifiedColumn>()) refs.push_back({q->table, q->column});
      return frontend::WalkStep::Continue;
    }
  } collect;
  frontend::walk(select, collect);
  const ColumnMap whole(scope);
  std::vector<bool> named(scope.size(), false);
  for (const Reference& ref : collect.refs) {
    // A reference that fails to resolve marks nothing; the loop below compares its error.
    if (auto p = resolve(whole, ref)) named[*p] = true;
  }
  PipelineColumns out;
  for (std::size_t p = 0; p < scope.size(); ++p) {
    if (!named[p]) continue;
    out.columns.push_back(scope[p]);
    out.positions.push_back(p);
  }
  if (out.positions.size() == scope.size()) return std::nullopt;
  const ColumnMap narrow(out.columns);
  // Dropping columns can change how a name resolves, so both maps must agree. With positions {0,
  // 3}, a reference found at 1 in the narrow map must be at 3 in the whole one.
  for (const Reference& ref : collect.refs) {
    auto in_whole = resolve(whole, ref);
    auto in_narrow = resolve(narrow, ref);
    if (in_whole.has_value() != in_narrow.has_value()) return std::nullopt;
    if (in_whole ? out.positions[*in_narrow] != *in_whole
                 : in_whole.error().message() != in_narrow.error().message()) {
      return std::nullopt;
    }
  }
  return out;
}

Row narrowed_row(Row& joined, std::span<const std::size_t> positions) {
  Row out;
  out.reserve(positions.size());
  // Positions must be distinct, since a repeated one would read a value already moved from.
  for (std::size_t p : positions) out.push_back(std::move(joined[p]));
  return out;
}

}  // namespace orvanta::sql::select
