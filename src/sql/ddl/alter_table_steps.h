// The forms of ALTER TABLE that rename or switch triggers (alter_rename.cpp),
// shared with the executor's entry (alter_table.cpp).
//
// Layer: sql/ddl, internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "sql/frontend/statement.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::ddl {

// The position of the column named `name` ignoring ASCII case.
std::optional<std::uint16_t> alter_find_column(const TableSchema& table, std::string_view name);

Result<void, SqlError> rename_column(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& table,
                                     const frontend::AlterTableOp::RenameColumn& op);
// `written` is the statement's table name, lower-cased.
Result<void, SqlError> rename_table(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& table,
                                    std::string_view written, const frontend::AlterTableOp::RenameTable& op);

// One trigger of any table, by name ignoring ASCII case ("trigger '<t>' not
// found"), or every trigger of the table stored under `table`.
Result<void, SqlError> set_trigger_enabled(WriteTxn& txn, catalog::Catalog& catalog, std::string_view name,
                                           bool enabled);
Result<void, SqlError> set_table_triggers_enabled(WriteTxn& txn, catalog::Catalog& catalog, std::string_view table,
                                                  bool enabled);

}  // namespace orvanta::sql::ddl
