// A path needs the session time zone when it holds a .time_tz() step; a text
// that does not parse counts as needing it, which refuses a stored
// expression rather than letting its value change with the session.
#include "sql/frontend/jsonpath_probe.h"

#include "sql/json/path/path_parser.h"

namespace orvanta::sql::frontend {

bool jsonpath_text_uses_session_tz(std::string_view path) {
  const auto parsed = jsonpath::jsonpath_parse(path);
  return !parsed || jsonpath::uses_time_tz(parsed->body);
}

}  // namespace orvanta::sql::frontend
