// Column references inside stored expressions: finding them over the whole
// tree, and renaming them inside a stored expression text.
//
// Layer: sql/ddl.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct Expr;
}

namespace orvanta::sql::ddl {

// How many references anywhere in `expr` (plain or qualified) name the column
// `lowered` after ASCII lower-casing.
std::size_t count_column_references(const Expr& expr, std::string_view lowered);

// `text` with every reference to column `old_name` renamed to `new_name`
// (both lower-cased), the rest of the text kept as written. The new name is
// written plain when that reads back as the same reference, else quoted. The
// result is parsed again and must refer to the new name exactly where the old
// text referred to the old one; otherwise Unsupported "cannot rename column
// '<old>' referenced in '<text>'".
Result<std::string, SqlError> rename_column_in_text(std::string_view text, std::string_view old_name,
                                                    std::string_view new_name);

}  // namespace orvanta::sql::ddl
