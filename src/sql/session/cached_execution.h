// Running statements through the session's statement cache.
//
// Layer: sql/session (internal). `prepare_cached` parses on a miss and fills
// the cache (except for the seven DDL kinds it never keeps);
// `execute_params` is the body of Connection::execute_params;
// `execute_text_cached` runs a parameterised literal INSERT, or the caller's
// text when the parameterised form may not be used.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "sql/session/statement_road.h"

namespace orvanta::sql::session {

struct Prepared {
  SharedStatement statement;
  std::uint64_t param_count = 0;
};
Result<Prepared, SqlError> prepare_cached(Session& session, std::string_view text);

StatementResult execute_params(Session& session, std::string_view sql, Params params);

// A literal INSERT rewritten with $1..$n.
struct TextRequest {
  std::string_view text;         // the parameterised text
  SharedStatement statement;     // its prepared statement
  Params params;                 // the literal values
  std::string_view caller_text;  // the text as the caller gave it
};
StatementResult execute_text(Session& session, const TextRequest& request);

}  // namespace orvanta::sql::session
