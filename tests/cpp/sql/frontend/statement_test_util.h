// Statement texts through parse_sql, for the front-end tests.
#pragma once

#include <string>
#include <string_view>

#include "sql/frontend/parse_sql.h"
#include "sql/frontend/tree_debug.h"

namespace orvanta::sql::frontend::test {

// The debug renderings of the statements, joined with "; ", or the error's
// message.
inline std::string parsed(std::string_view sql, bool allow_unresolved = false) {
  auto r = parse_sql(sql, allow_unresolved);
  if (!r) return r.error().message();
  std::string out;
  for (const Statement& s : *r) {
    if (!out.empty()) out += "; ";
    out += debug_string(s);
  }
  return out;
}

// The rendering without the SELECT fields that a plain SELECT leaves empty
// (absent FROM parts, no joins, no DISTINCT, WHERE, ORDER BY, LIMIT, OFFSET,
// GROUP BY or HAVING), so that tables of cases show only what matters.
inline std::string compact(std::string text) {
  for (std::string_view empty :
       {"from: None, from_alias: None, from_subquery: None, from_args: None, from_json_table: None, ",
        "from_alias: None, ", "from_subquery: None, ", "from_args: None, ", "from_json_table: None, ",
        "joins: [], ", "distinct: false, ", "where_clause: None, ", "order_by: [], ", "limit: None, ",
        "offset: None, ", ", group_by: [], having: None", "group_by: [], ", ", having: None"}) {
    for (std::size_t at; (at = text.find(empty)) != std::string::npos;) text.erase(at, empty.size());
  }
  return text;
}

inline std::string parsed_compact(std::string_view sql) { return compact(parsed(sql)); }

// The rendering of SELECT 1: its query, and the whole statement.
inline const std::string kSelect1Query =
    "SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: "
    "Literal(Integer(1)), alias: None }], from: None, from_alias: None, from_subquery: None, from_args: None, "
    "from_json_table: None, joins: [], distinct: false, where_clause: None, order_by: [], limit: None, offset: "
    "None, group_by: [], having: None }) }";
inline const std::string kSelect1 = "Select(" + kSelect1Query + ")";

// The rendering of one select-list item over the rendered expression `e`.
inline std::string item(const std::string& e, const char* alias = nullptr) {
  return "Expr { expr: " + e + ", alias: " + (alias ? std::string("Some(\"") + alias + "\")" : "None") + " }";
}

}  // namespace orvanta::sql::frontend::test
