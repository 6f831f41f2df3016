// The one EXPLAIN line of a table access, e.g.
//   SEARCH TABLE users USING PRIMARY KEY (id = 42) of 1200 rows
//   SCAN TABLE logs rows=1200
//
// Layer: sql/plan. Primary-key paths show their key values; index paths show
// "?" in place of values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/plan/access_path.h"

namespace orvanta::sql::plan {

// `table_name` as EXPLAIN shows it (the caller lower-cases it); `alias` the
// FROM item's alias, shown as " AS alias" unless it equals the table name
// ignoring ASCII case; `row_count` the stored entry count when known.
std::string explain_access_path(std::string_view table_name, std::optional<std::string_view> alias,
                                const AccessPath& path, const TableSchema& table,
                                std::optional<std::uint64_t> row_count);

// A value as SQL-like literal text inside such lines ('O'Neil' is not
// escaped; BLOB and the binary types are not shown).
std::string render_sql_literal(const Value& value);

}  // namespace orvanta::sql::plan
