// Text-level conveniences of Connection::execute: the SHOW statements the
// parser does not know, and the parameterisation of a single-row INSERT of
// plain literals (so that repeated inserts share one cached statement).
//
// Layer: sql/session. Both are pure functions of the text. Whatever they
// cannot handle is left alone and runs as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/value/value.h"

namespace orvanta::sql::session {

// The query SHOW TRIGGERS [ON name] or SHOW MATERIALIZED VIEWS stands for;
// none for any other text.
std::optional<std::string> show_rewrite(std::string_view sql);

// INSERT INTO ... VALUES (literal, ...) with $1..$n in place of the literals,
// and the literal values in order.
struct ParameterizedInsert {
  std::string text;
  std::vector<Value> params;
};
std::optional<ParameterizedInsert> parameterize_insert(std::string_view sql);

}  // namespace orvanta::sql::session
