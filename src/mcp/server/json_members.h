// Small builders of the JSON objects the MCP server writes.
//
// Layer: mcp (server).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "sql/json/json_value.h"

namespace orvanta::mcp {

// A JSON string holding a copy of the text.
sql::JsonValue json_string(std::string_view text);

// A JSON array of the texts, in order.
sql::JsonValue string_array_json(std::initializer_list<std::string_view> texts);

// A JSON integer.
sql::JsonValue json_integer(std::int64_t n);

// Adds (or replaces) a JSON boolean member.
void json_map_insert_bool(sql::JsonObject& object, std::string key, bool value);

}  // namespace orvanta::mcp
