// FROM sources: the uniform picture of a query's FROM tables that outer-column
// binding and the join code resolve names against (which names qualify each
// table, its columns with their collations, where its columns start in the
// joined row), the loading of all FROM tables of a join SELECT, and the
// collations of a query's output columns within its WITH scope.
//
// Layer: sql/select. Names are ASCII-lower-cased; comparisons between them
// ignore ASCII case. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/catalog/catalog.h"
#include "sql/select/named_relation.h"
#include "sql/select/named_relation_scan.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
struct SelectQuery;
}  // namespace orvanta::sql::frontend

namespace orvanta::sql::select {

struct FromSourceColumn {
  std::string name;  // lower-cased: the name references answer to (answer_name)
  Collation collation = Collation::Binary;
};

struct FromSource {
  std::vector<std::string> names;  // lower-cased; the first is the reference name
  std::vector<FromSourceColumn> columns;
  std::size_t first_column = 0;  // position of the first column in the joined row
};

// Names and columns of one FROM table, for build_from_sources.
struct NamedColumns {
  std::vector<std::string> names;
  std::span<const TableColumn> columns;
};

// One FROM item as the callers describe it.
struct FromItemDescription {
  std::string reference_name;  // alias, else table name, lower-cased
  std::string table_name;      // as written
  std::span<const TableColumn> columns;
};

// The loaded FROM tables of a join SELECT, in FROM order.
struct LoadedFromSources {
  std::vector<std::pair<std::string, std::string>> names;  // (reference name, table name as written)
  std::vector<TableSchema> schemas;
  std::vector<std::vector<Row>> rows;
};

// Reads one relation by its lower-cased name: its schema and all its rows.
using RelationReader = std::function<Result<ScannedRelation, SqlError>(std::string_view)>;

// The reference name of a FROM item: the alias, else the table name,
// ASCII-lower-cased.
std::string table_ref_lower_name(std::string_view table, const std::optional<std::string>& alias);

// A name owned by the caller: the alias unchanged when given, else the table
// name lower-cased.
struct OwnedName {
  std::string text;
  static OwnedName from(const std::optional<std::string>& alias, std::string_view table);
};

// Whether any key of `names` equals `name` ignoring ASCII case.
bool contains_ignore_case(const catalog::NameMap& names, std::string_view name);

// Column names lower-cased, `first_column` the running column count.
std::vector<FromSource> build_from_sources(std::span<const NamedColumns> items);

// Each item is named by its reference name and, where that is unambiguous in
// the FROM list and differs from it, by its table name too.
std::vector<FromSource> build_source_names(std::span<const FromItemDescription> items);

// The sources of a join SELECT from the (reference name, schema) of its FROM
// tables: min(joins + 1, tables.size()) items, table names from the SELECT.
std::vector<FromSource> join_from_sources(const frontend::SelectStmt& select,
                                          std::span<const std::pair<std::string, const TableSchema*>> tables);

// Loads the FROM table and every JOIN table: a name bound in `ctes` is read
// from there, any other goes to `reader`. The first error ends the load.
Result<LoadedFromSources, SqlError> load_from_sources(const frontend::SelectStmt& select, const CteMap& ctes,
                                                      const RelationReader& reader, const CancelFlag* cancel);
// The same in the statement's transaction: tables and system relations
// through scan_named_relation, the statement's cancel flag.
Result<LoadedFromSources, SqlError> load_from_sources(const SelectEnv& env, const frontend::SelectStmt& select,
                                                      const CteMap& ctes);

// One collation and one answer form per output column of `query` (its WITH
// items visible to its body, `ctes` around it); `width` Binary and
// kAnswerPastLastDot entries when the query cannot be described or has
// another width.
OutputForms query_output_forms_scoped(const catalog::Catalog& catalog, const CteMap& ctes,
                                      const frontend::SelectQuery& query, std::size_t width);
// Its collations alone.
std::vector<Collation> query_output_collations_scoped(const catalog::Catalog& catalog, const CteMap& ctes,
                                                      const frontend::SelectQuery& query, std::size_t width);

}  // namespace orvanta::sql::select
