/*
 * Turns the id member of a JSON message into a comparable key and picks the id a response echoes.
 * A number's text is first tried as a 64-bit integer and kept as written; only if that fails is it
 * parsed as a double and folded to integer text. Both the key and the echoed id rest on the same
 * acceptance test.
 */
#include "mcp/server/stdio/request_id.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

// Integers of magnitude up to 2^53 - 1 survive a round trip through a double.
constexpr double kJsonSafeIntegerMax = 9007199254740991.0;

template <class Int>
bool parses_whole_as(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must reach the end of the text: "7.0" stops at the dot, so it is no integer here and
  // goes on to the float path.
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_integer_text(std::string_view text) {
  if (text.empty()) return false;
  // from_chars takes a leading '-' for signed types only and never a '+'.
  if (text.front() == '-') return parses_whole_as<std::int64_t>(text);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  return parses_whole_as<std::uint64_t>(text);
}

std::optional<std::string> integral_float_text(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The bound also keeps the cast below within int64 range.
  if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > kJsonSafeIntegerMax)
    return std::nullopt;
  if (value == 0) return std::string("0");  // also for -0.0
  // For example, "1e3" parses to 1000.0 and becomes "1000".
  return std::to_string(static_cast<std::int64_t>(value));
}

}  // namespace

std::optional<RequestId> RequestId::from_json(const sql::JsonValue& value) {
  switch (value.kind()) {
    case sql::JsonValue::Kind::String:
      return RequestId(Form::String, value.as_string());
    case sql::JsonValue::Kind::Number: {
      const std::string& text = value.number_text();
      if (is_integer_text(text)) return RequestId(Form::Number, text);
      // 18446744073709551615 was already taken above without passing through a double; one more
      // overflows 64 bits, arrives here and is refused for its magnitude.
      if (std::optional<std::string> folded = integral_float_text(text))
        return RequestId(Form::Number, std::move(*folded));
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::size_t RequestIdHash::operator()(const RequestId& id) const noexcept {
  // Mixing in the form gives 7 and "7" different hashes; equality compares the form too.
  return std::hash<std::string>{}(id.text()) ^ static_cast<std::size_t>(id.form());
}

sql::JsonValue request_id_of(const sql::JsonValue& request) {
  if (request.kind() != sql::JsonValue::Kind::Object) return sql::JsonValue::null();
  const sql::JsonValue* id = request.as_object().find("id");
  if (id == nullptr || !RequestId::from_json(*id)) return sql::JsonValue::null();
  // The member goes back unfolded, so an id of 7.0 is tracked as "7" but answered with the
  // received value.
  return *id;
}

}  // namespace orvanta::mcp
