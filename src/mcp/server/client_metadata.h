// Checks of the client's per-request metadata: its capabilities object and
// the log level it asks for. Both only inspect the value.
//
// Layer: mcp (server).
#pragma once

#include <cstdint>
#include <optional>

namespace orvanta::sql {
class JsonObject;
class JsonValue;
}  // namespace orvanta::sql

namespace orvanta::mcp {

// True when the known capability members are well-formed ("roots",
// "sampling", "elicitation", "experimental", "extensions", each checked in
// that order); unknown members are ignored and an empty object passes.
bool parse_client_capabilities(const sql::JsonObject& capabilities);

enum class LogLevel : std::uint8_t {
  Debug,
  Info,
  Notice,
  Warning,
  Error,
  Critical,
  Alert,
  Emergency
};

// The level a string names exactly ("debug" … "emergency"); none for any
// other string or any other kind of value.
std::optional<LogLevel> parse_log_level(const sql::JsonValue& value);

}  // namespace orvanta::mcp
