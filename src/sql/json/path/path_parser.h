// jsonpath_parse: the text of an SQL/JSON path to its tree, or a syntax error
// with the byte position it names.
//
// Layer: sql (SQL/JSON path). A pure function of its text. Readers are
// memoised on (rule, position), so re-reading the same operand for each
// alternative costs nothing and parse time grows linearly with nesting.
// Nesting deeper than kMaxPathHeight is a syntax error, never a crash.
#pragma once

#include <expected>
#include <string_view>

#include "sql/json/path/path_error.h"
#include "sql/json/path/path_tree.h"

namespace orvanta::sql::jsonpath {

std::expected<JsonPath, JsonPathSyntaxError> jsonpath_parse(std::string_view text);

}  // namespace orvanta::sql::jsonpath
