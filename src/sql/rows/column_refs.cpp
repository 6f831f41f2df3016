// Column references of stored expressions, resolved against a table's columns,
// and the fast arithmetic shapes of generated expressions.
#include <algorithm>
#include <optional>
#include <string_view>

#include "common/stable_sort.h"
#include "sql/rows/decode_plan.h"

namespace orvanta::sql {

namespace {

bool ends_with_dotted(std::string_view name, std::string_view column) {
  return name.size() > column.size() && name.ends_with(column) &&
         name[name.size() - column.size() - 1] == '.';
}

std::optional<std::size_t> match_bare(std::span<const TableColumn> columns,
                                      std::string_view column) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column || ends_with_dotted(columns[i].name, column)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> match_qualified(std::span<const TableColumn> columns,
                                           const ExprColumnRef& ref) {
  const std::string joined = ref.qualifier + "." + ref.column;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == joined) return i;
  }
  std::optional<std::size_t> only;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name != ref.column) continue;
    if (only) return std::nullopt;  // two columns of that name: no match
    only = i;
  }
  return only;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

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
  for (const ExprColumnRef& ref : refs) {
    const auto hit =
        ref.qualifier.empty() ? match_bare(columns, ref.column) : match_qualified(columns, ref);
    if (hit) out.push_back(*hit);
  }
  return out;
}

std::vector<std::size_t> collect_sorted_positions(const Expr& expr,
                                                  std::span<const TableColumn> columns,
                                                  const ExprServices& exprs) {
  std::vector<std::size_t> out = collect_column_refs(expr, columns, exprs);
  stable_sort(out, [](std::size_t a, std::size_t b) { return a < b; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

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
