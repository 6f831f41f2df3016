// The names a user may give a new table, view, materialized view, index or
// trigger: not empty, and none of the engine's reserved names or prefixes
// (common/reserved_names.h), compared as the catalog stores names.
//
// Layer: sql/ddl. Every way a name enters the catalog passes here: CREATE of
// each kind, ALTER TABLE ... RENAME TO, and so a dump's load, which is SQL.
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::ddl {

// `kind` as a message says it: "table", "view", "materialized view", "index",
// "trigger". An index may take a constraint index's automatic name
// ("__uq_t_0"): a dump writes those indexes back under their names.
Result<void, SqlError> check_new_object_name(std::string_view kind, std::string_view name);

// ALTER TABLE `old_name` RENAME TO `new_name`; renaming away from a reserved
// name is how a table that holds one is mended, so only the target is judged.
Result<void, SqlError> check_rename_target(std::string_view old_name, std::string_view new_name);

}  // namespace orvanta::sql::ddl
