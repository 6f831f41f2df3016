// The lowerings of the data-modifying and DDL statements and of the SET TIME
// ZONE value, which the statement dispatcher calls.
//
// Layer: sql/frontend (internal).
#pragma once

#include <string_view>

#include "common/result.h"
#include "sql/frontend/statement.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

Result<Statement, SqlError> lower_insert(const parser::Insert& insert);
Result<Statement, SqlError> lower_update(const parser::Update& update);
Result<Statement, SqlError> lower_delete(const parser::Delete& del);
Result<Statement, SqlError> lower_create_table(const parser::CreateTable& create);
Result<Statement, SqlError> lower_create_index(const parser::CreateIndex& create);
Result<Statement, SqlError> lower_alter_table(const parser::AlterTable& alter);
Result<Statement, SqlError> lower_create_trigger(const parser::CreateTrigger& create);
Result<TimeZoneSetting, SqlError> lower_set_time_zone(const parser::Expr& value);
// A decimal number of hours ("-3.5", "1.5e1") as whole seconds, truncated
// toward zero; SqlError::InvalidTimezone when malformed or out of range.
Result<TimeZoneSetting, SqlError> parse_numeric_offset(std::string_view text);

}  // namespace orvanta::sql::frontend
