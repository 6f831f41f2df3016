// Column lists of query scopes and query outputs: what the planner gives a
// FROM clause's row sources and a derived row source (subquery, CTE, query
// with RETURNING) so that names resolve and output columns carry collations.
//
// Layer: sql/catalog. A scope column is named "alias.column" (the alias
// ASCII-lower-cased, the column name as declared) and copies the source
// column's type, nullability and collation; it carries no expressions. An
// output column of a projection item is named by its alias, else by its
// expression's SQL text, with type NULL, nullable, the item's collation and
// answer form; a star's are its sources' columns without their qualifier.
// Derivation answers "none" whenever a source cannot be derived (a missing
// table, a table function, JSON_TABLE); the caller then falls back to its own
// handling. Only the column limit is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::frontend {
struct QueryBody;
struct SelectQuery;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::catalog {

class Catalog;

// The output column names, collation bytes and answer forms
// (TableColumn::answer_from) of each CTE in scope, by its lower-cased name.
struct CteColumns {
  std::vector<std::string> names;
  std::vector<std::uint8_t> collations;
  std::vector<std::uint32_t> answers;
  bool derived = true;  // false: the CTE's columns could not be derived
};
using CteColumnScope = std::unordered_map<std::string, CteColumns>;

using ColumnList = std::vector<TableColumn>;

// Appends the schema's columns under `alias`; "schema exceeds 65535 logical
// columns" when the list would reach 65536.
Result<void, SqlError> extend_scope_columns(ColumnList& scope, const TableSchema& schema,
                                            std::string_view alias);

Result<std::optional<ColumnList>, SqlError> query_body_output_columns(
    const frontend::QueryBody& body, const Catalog& catalog, const CteColumnScope& ctes);

// With the query's WITH items registered in turn, each seeing those before it.
Result<std::optional<ColumnList>, SqlError> query_output_columns(const frontend::SelectQuery& query,
                                                                 const Catalog& catalog);
// The same inside an enclosing CTE scope (derived tables of a query).
Result<std::optional<ColumnList>, SqlError> query_output_columns(const frontend::SelectQuery& query,
                                                                 const Catalog& catalog,
                                                                 const CteColumnScope& outer);

// The collation bytes of an output column list, one per column.
std::vector<std::uint8_t> output_collations(const ColumnList& columns);

// The answer forms (TableColumn::answer_from) of a body's output columns read
// from its text alone (a compound's: its left-most SELECT's); none when that
// select list holds a star.
std::optional<std::vector<std::uint32_t>> written_answer_forms(const frontend::QueryBody& body);

// The answer forms of the `width` output columns of the stored query text
// `sql`: as described over the catalog, else as written; kAnswerPastLastDot
// for each where it does not parse or neither has that width.
std::vector<std::uint32_t> query_answer_forms(std::string_view sql, const Catalog& catalog, std::size_t width);

}  // namespace orvanta::sql::catalog
