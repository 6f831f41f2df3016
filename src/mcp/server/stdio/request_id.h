// RequestId: the id of a JSON-RPC request as the connection tracks it, and
// the id a response echoes.
//
// Layer: mcp (server). Two forms, each holding a text: a string id keeps its
// text, a number id its decimal text, with integral floats such as 7.0 folded
// to "7". The number 7 and the string "7" are different ids; 7.0 and 7 are
// the same id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

class RequestId {
 public:
  enum class Form : std::uint8_t { String, Number };

  RequestId(Form form, std::string text) : form_(form), text_(std::move(text)) {}

  // The id a JSON value names: a string, an integer within 64 bits (signed or
  // unsigned), or a float with no fraction and a magnitude of at most 2^53-1.
  // Anything else (null, booleans, containers, fractions) is no id.
  static std::optional<RequestId> from_json(const sql::JsonValue& value);

  Form form() const noexcept { return form_; }
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const RequestId&, const RequestId&) = default;

 private:
  Form form_;
  std::string text_;
};

struct RequestIdHash {
  std::size_t operator()(const RequestId& id) const noexcept;
};

// The id to answer a message with: a copy of its "id" member when the message
// is an object whose id RequestId::from_json accepts, otherwise null.
sql::JsonValue request_id_of(const sql::JsonValue& request);

}  // namespace orvanta::mcp
