// SQL/JSON path seen from SQL: the per-thread cache of parsed paths, the
// argument conversions of the path functions, and one run of a path over a
// JSON or JSONB value with the silent rule applied.
//
// Layer: sql (SQL/JSON path).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/json/path/path_tree.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::jsonpath {

// The parsed path from this thread's cache; a text that does not parse is
// "invalid value: invalid JSON path: at position N, ...".
Result<std::shared_ptr<const JsonPath>, SqlError> jsonpath_parse_cached(std::string_view text);

// The path argument: TEXT or JSON text.
Result<std::string, SqlError> jsonpath_text_argument(const Value& v);
// The vars argument: none for NULL, else a JSON object.
Result<std::optional<JsonValue>, SqlError> jsonpath_vars_argument(const Value& v, CancelPoll& poll);
// The silent argument: NULL is false.
Result<bool, SqlError> jsonpath_silent_argument(const Value& v);

struct PathRun {
  std::vector<JsonValue> items;  // owned copies, in evaluation order
  bool suppressed = false;       // an evaluation error was silenced
};

// The session zone a statement runs under and the statement clock's date in it.
struct PathSessionZone {
  TimeZone zone;
  CivilDate date;
};

// Runs `path_text` over `target`; an unsilenced evaluation error is
// "invalid value: JSON path eval: ...". Datetime steps use `session` (UTC and
// today's date when absent); zone conversions need `use_tz`.
Result<PathRun, SqlError> jsonpath_run(const JsonValue& target, std::string_view path_text,
                                       const std::optional<JsonValue>& vars, bool silent, bool first_only,
                                       CancelPoll& poll, bool use_tz = false,
                                       const std::optional<PathSessionZone>& session = std::nullopt);

}  // namespace orvanta::sql::jsonpath
