// Until the SQL/JSON path parser lands: a path needs the session time zone
// when its text holds the method name time_tz anywhere. This errs towards
// "needs it" (a name inside a string key also counts), which refuses a stored
// expression rather than letting its value change with the session.
#include "sql/frontend/jsonpath_probe.h"

namespace orvanta::sql::frontend {

bool jsonpath_text_uses_session_tz(std::string_view path) { return path.find("time_tz") != std::string_view::npos; }

}  // namespace orvanta::sql::frontend
