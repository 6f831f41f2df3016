// Small builders of the JSON objects the MCP server writes.
//
// Layer: mcp (server).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "sql/json/json_value.h"

namespace orvanta::mcp {

// The member `key` of `object` when it is an object holding one, else null.
const sql::JsonValue* json_member(const sql::JsonValue* object, std::string_view key);

// True when the value is present and of that kind.
bool json_is(const sql::JsonValue* value, sql::JsonValue::Kind kind);

// True when the value is absent or of that kind.
bool json_absent_or(const sql::JsonValue* value, sql::JsonValue::Kind kind);

// A JSON string holding a copy of the text.
sql::JsonValue json_string(std::string_view text);

// A JSON array of the texts, in order.
sql::JsonValue string_array_json(std::initializer_list<std::string_view> texts);

// A JSON integer.
sql::JsonValue json_integer(std::int64_t n);

// Adds (or replaces) a JSON boolean member.
void json_map_insert_bool(sql::JsonObject& object, std::string key, bool value);

}  // namespace orvanta::mcp
