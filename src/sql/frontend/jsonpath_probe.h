// What the placement rules ask of the SQL/JSON path language: whether a path
// text needs the session time zone.
//
// Layer: sql/frontend. Answered by the path parser (a path holding a
// .time_tz() step); a text that does not parse counts as needing it.
#pragma once

#include <string_view>

namespace orvanta::sql::frontend {

bool jsonpath_text_uses_session_tz(std::string_view path);

}  // namespace orvanta::sql::frontend
