// The set-returning JSON functions of FROM: JSON(B)_EACH, JSON(B)_EACH_TEXT,
// JSON(B)_OBJECT_KEYS, JSON(B)_ARRAY_ELEMENTS and JSON(B)_ARRAY_ELEMENTS_TEXT
// expand an object into one row per member (keys in byte order) or an array
// into one row per element.
//
// Layer: sql (JSON kernels). The FROM clause evaluates the one argument and
// calls json_table_function_rows; a NULL argument gives the columns and no
// rows, which is also how a binder learns the columns.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

struct TableFunctionRows {
  std::vector<std::string> columns;  // "key", "value", or one of them
  std::vector<Row> rows;             // one Value per column, in column order
};

// `name` as the statement wrote it, matched without regard to ASCII case;
// unknown names are "unsupported: set-returning function: {name}". The "key"
// column is TEXT; "value" is JSON or JSONB by the name's prefix, or TEXT for
// the _TEXT forms (a string's content, other values' compact text). Messages
// name the function as written. A tripped flag at the start, at every 256th
// member or element, or at the end gives the interrupted error and no rows.
Result<TableFunctionRows, SqlError> json_table_function_rows(std::string_view name, std::span<const Value> args,
                                                             const CancelFlag* cancel);

}  // namespace orvanta::sql
