// A small query runner for the set-operation, DISTINCT and grouping tests:
// SQL text through the front end, SELECTs over in-memory fixture relations
// through execute_grouped_select (and so the post-scan pipeline for
// non-aggregate queries), compounds through execute_compound.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/select/distinct.h"
#include "sql/select/aggregate/group_by_select.h"
#include "sql/select/set_operation.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select::test {

using Tables = std::map<std::string, NamedRelation>;

// Runs a SQL string over in-memory tables and renders the outcome as text. run_sql parses and
// passes the query body to run_body, which recurses through the branches of a compound down to
// single SELECTs, each reading the relation that from_relation finds by name. Errors come back
// through ORV_TRY at every level. Relations are used by pointer into the caller's map, so the map
// must stay alive and unchanged during the call.
inline NamedRelation relation(std::vector<std::string> columns, std::vector<Row> rows,
                              std::vector<Collation> collations = {}) {
  return NamedRelation{std::move(columns), std::move(rows), std::move(collations)};
}

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value R(double v) { return Value::real(v); }
inline Value T(std::string_view v) { return Value::text(v); }
inline Value N() { return Value(); }

inline Result<const NamedRelation*, SqlError> from_relation(const frontend::SelectStmt& select, const Tables& tables) {
  // One row without columns lets a SELECT without FROM evaluate its list once. It is static
  // because its address is returned.
  static const NamedRelation kOneEmptyRow{{}, {Row{}}, {}};
  if (!select.from) return &kOneEmptyRow;
  const auto it = tables.find(*select.from);
  if (it == tables.end()) return std::unexpected(SqlError(SqlError::TableNotFound{*select.from}));
  return &it->second;
}

inline Result<QueryResult, SqlError> run_body(const frontend::QueryBody& body, const Tables& tables,
                                              const CancelFlag* cancel) {
  if (const frontend::SelectStmt* select = body.as_select()) {
    const NamedRelation* rel = ORV_TRY(from_relation(*select, tables));
    SelectContext context;
    context.cancel = cancel;
    return execute_grouped_select(*rel, *select, context);
  }
  const frontend::CompoundSelect* compound = body.as_compound();
  if (compound == nullptr) return std::unexpected(SqlError(SqlError::Unsupported{"query body"}));
  // The left branch runs first, so when both would fail, the left error is the one reported.
  QueryResult left = ORV_TRY(run_body(*compound->left, tables, cancel));
  QueryResult right = ORV_TRY(run_body(*compound->right, tables, cancel));
  // Describes a branch's source columns; an unknown table becomes nullopt here instead of an
  // error.
  const FromColumnsFn describe = [&](const frontend::SelectStmt& s) -> std::optional<std::vector<TableColumn>> {
    const auto rel = from_relation(s, tables);
    if (!rel) return std::nullopt;
    return columns_from_names((*rel)->columns, 0, (*rel)->collations);
  };
  // This must come before left is moved into execute_compound, because it reads the column count
  // from left.
  const OutputForms forms = query_output_forms(body, left.columns.size(), describe);
  return execute_compound(*compound, std::move(left), std::move(right), cancel, forms);
}

inline Result<QueryResult, SqlError> run_sql(std::string_view sql, const Tables& tables = {},
                                             const CancelFlag* cancel = nullptr) {
  frontend::Statement statement = ORV_TRY(frontend::parse_statement(sql, false));
  // query points into statement, so statement has to live until run_body returns.
  const frontend::SelectQuery* query = statement.as<frontend::SelectQuery>();
  if (query == nullptr) return std::unexpected(SqlError(SqlError::Unsupported{"not a query"}));
  return run_body(query->body, tables, cancel);
}

// Nulls are spelled out here, so expected strings read like 1|NULL.
inline std::string cell(const Value& v) { return v.is_null() ? "NULL" : v.to_display(); }

// Rows as "a|b" joined by "; ", or the error's message.
inline std::string render(const Result<QueryResult, SqlError>& r) {
  // The message takes the place of the rows, so one string comparison serves both success and
  // failure.
  if (!r) return r.error().message();
  std::string out;
  for (const Row& row : r->rows) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += "|";
      out += cell(row[i]);
    }
  }
  return out;
}

inline std::string rows_of(std::string_view sql, const Tables& tables = {}) { return render(run_sql(sql, tables)); }

}  // namespace orvanta::sql::select::test
