// Column references of stored expressions, resolved against a table's columns,
// and the fast arithmetic shapes of generated expressions.
#include <algorithm>
#include <optional>
#include <string_view>

#include "common/stable_sort.h"
#include "sql/rows/column_map.h"
#include "sql/rows/decode_plan.h"

namespace orvanta::sql {

namespace {

// Folds only 'A'..'Z', so every other byte must match exactly: "Id" equals "iD", but accented
// letters that differ in case do not. The size test must come first, because std::equal reads as
// many bytes from b as a holds.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Compares the column part alone and ignores ref.qualifier. The first match wins, and no match
// makes classify_fast_shape give up the shape.
std::optional<std::size_t> match_shape_column(std::span<const TableColumn> columns,
                                              const ExprColumnRef& ref) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (ascii_iequal(columns[i].name, ref.column)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::size_t> collect_column_refs(const Expr& expr,
                                             std::span<const TableColumn> columns,
                                             const ExprServices& exprs) {
  std::vector<ExprColumnRef> refs;
  exprs.column_refs(expr, refs);
  std::vector<std::size_t> out;
  // An expression without references returns before the cost of building a map.
  if (refs.empty()) return out;
  // The names resolve as the evaluator resolves them, so that the columns
  // decoded are the ones it reads.
  const ColumnMap map(columns);
  for (const ExprColumnRef& ref : refs) {
    const auto hit =
        ref.qualifier.empty() ? map.resolve(ref.column) : map.resolve_qualified(ref.qualifier, ref.column);
    if (hit) out.push_back(*hit);
  }
  return out;
}

std::vector<std::size_t> collect_sorted_positions(const Expr& expr,
                                                  std::span<const TableColumn> columns,
                                                  const ExprServices& exprs) {
  std::vector<std::size_t> out = collect_column_refs(expr, columns, exprs);
  // std::unique drops only adjacent repeats, so the sort has to come first: {3, 1, 3} becomes {1,
  // 3, 3} and then {1, 3}.
  stable_sort(out, [](std::size_t a, std::size_t b) { return a < b; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An empty result holds General, the variant's first alternative, and sends the column to the
// evaluator. Column types are not looked at here; try_fast_shape checks the values of each row.
FastShape classify_fast_shape(const Expr& expr, std::span<const TableColumn> columns,
                              const ExprServices& exprs) {
  const std::optional<ExprArithmetic> form = exprs.arithmetic(expr);
  if (!form) return {};
  const auto first = match_shape_column(columns, form->first);
  if (!first) return {};
  if (form->kind == ExprArithmetic::Kind::ScaledColumn) {
    return {FastShape::ScaledColumn{*first, form->factor, form->offset}};
  }
  const auto second = match_shape_column(columns, form->second);
  if (!second) return {};
  return {FastShape::ColumnSum{*first, *second}};
}

}  // namespace orvanta::sql
