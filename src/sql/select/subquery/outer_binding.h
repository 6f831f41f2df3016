// Outer-column binding: finds the column references inside the subqueries of
// an expression (or of a whole query) that belong to an enclosing query's
// FROM sources rather than to the subquery's own, and, given one row of the
// enclosing query, replaces each by a BoundColumn holding that row's value.
//
// Layer: sql/select. Binding is syntactic: it reads the catalog and the WITH
// scopes for the column lists of the subqueries' FROM items, never table rows
// (a table function is probed with a NULL argument for its column names).
// Callers bind a fresh copy per outer row; without a row only the outer
// positions are collected. Names compare ASCII case-insensitively. A
// reference that resolves nowhere is left as written: evaluation reports it.
// Recursion follows the tree's height, which the parser caps.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/query.h"
#include "sql/select/from_source.h"
#include "sql/select/named_relation.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// What a binding resolves against; everything borrowed.
struct BindingContext {
  const catalog::Catalog& catalog;
  const CteMap* ctes = nullptr;         // the statement's WITH relations, or null
  std::span<const FromSource> sources;  // the enclosing query's FROM sources
  const CancelFlag* cancel = nullptr;
  CancelTokenRef token;  // the transaction's token, or null
};

// Whether the statement's flag or the transaction's token is tripped.
inline bool binding_cancelled(const BindingContext& context) {
  return is_cancelled(context.cancel) || cancel_requested(context.token);
}

// The outer row positions met, sorted and without repeats; none when the
// subqueries read no outer column.
using OuterColumns = std::optional<std::vector<std::size_t>>;

// Binds the outer references of `expr`'s subqueries in place (the expression's
// own columns belong to the enclosing query and are left alone). With `row`,
// each reference becomes the row's value at its position.
Result<OuterColumns, SqlError> bind_outer_columns(const BindingContext& context, Expr& expr,
                                                  std::optional<std::span<const Value>> row);

// The same for a whole query, whose own columns are the inner ones.
Result<OuterColumns, SqlError> bind_query_outer(const BindingContext& context, frontend::SelectQuery& query,
                                                std::optional<std::span<const Value>> row);

// A bare column among the sources, matched by the names their columns answer
// to: (position, collation), none, or "column '{}' is ambiguous" when two
// columns answer to it.
Result<std::optional<std::pair<std::size_t, Collation>>, SqlError> find_source_column(
    std::span<const FromSource> sources, std::string_view name);
// qualifier.column: the first source named `qualifier` decides; none when no
// source has that name, "column 'q.c' not found" when no column of it answers
// to the name, "column 'q.c' is ambiguous" when two do.
Result<std::optional<std::pair<std::size_t, Collation>>, SqlError> find_qualified_source_column(
    std::span<const FromSource> sources, std::string_view qualifier, std::string_view column);

// A one-source scope for a table read under `alias` (or its own name).
std::vector<FromSource> new_table_scope(std::string_view table, const std::optional<std::string>& alias,
                                        std::span<const TableColumn> columns);

}  // namespace orvanta::sql::select
