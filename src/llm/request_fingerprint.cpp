/*
 * Turns a completion request into one fixed text and hashes that text together with the model id.
 * canonical_request_json writes the skeleton through small append helpers that add to the same
 * string, and request_hash feeds the result to BLAKE3. Since the hash covers the exact bytes, a
 * change to key order, spacing or number format gives other fingerprints, and calls recorded under
 * the old ones are no longer found.
 */
#include "llm/request_fingerprint.h"

#include <algorithm>

#include "common/hex_text.h"
#include "crypto/blake3_hash.h"
#include "llm/wire_json.h"
#include "sql/json/json_number.h"
#include "sql/json/json_text.h"

namespace orvanta::llm {

namespace {

using sql::append_json_string;

// The fixed members of the skeleton are written in their sorted order by hand;
// the caller's JSON values are written by the tree writer, each one alone, so
// the skeleton adds no depth to them.
void append_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

// "[" the items, separated by ",", "]".
template <class Range, class F>
void append_array(std::string& out, const Range& items, F write_item) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_item(item);
  }
  out += ']';
}

void append_tool_call(std::string& out, const ToolCall& call) {
  out += '{';
  append_key(out, "arguments");
  append_compact_json(out, call.arguments);
  out += ',';
  append_key(out, "id");
  append_json_string(out, call.id);
  out += ',';
  append_key(out, "name");
  append_json_string(out, call.name);
  out += '}';
}

// A tool result has its own member set and returns early; the other roles write content and role,
// and an assistant also gets tool_calls, written as [] when it made no calls.
void append_message(std::string& out, const ChatMessage& message) {
  out += '{';
  if (const auto* tool = std::get_if<ChatMessage::Tool>(&message.body)) {
    append_key(out, "call_id");
    append_json_string(out, tool->call_id);
    out += ',';
    append_key(out, "content");
    append_json_string(out, tool->content);
    out += ',';
    append_key(out, "is_error");
    out += tool->is_error ? "true" : "false";
    out += ",\"role\":\"tool\"}";
    return;
  }
  append_key(out, "content");
  std::visit([&](const auto& m) { append_json_string(out, m.content); }, message.body);
  out += ',';
  append_key(out, "role");
  append_json_string(out, role_text(message));
  if (const auto* assistant = std::get_if<ChatMessage::Assistant>(&message.body)) {
    out += ',';
    append_key(out, "tool_calls");
    append_array(out, assistant->tool_calls, [&](const ToolCall& call) { append_tool_call(out, call); });
  }
  out += '}';
}

// Sorts pointers, so the caller's request stays as it is and no schema is copied. Listing tools as
// b, a or as a, b gives the same text, but two tools with the same name keep their request order,
// so swapping those can change the fingerprint.
void append_tools(std::string& out, const std::vector<ToolSpec>& tools) {
  std::vector<const ToolSpec*> sorted;
  sorted.reserve(tools.size());
  for (const ToolSpec& t : tools) sorted.push_back(&t);
  std::ranges::stable_sort(sorted, [](const ToolSpec* a, const ToolSpec* b) { return a->name < b->name; });
  append_array(out, sorted, [&](const ToolSpec* tool) {
    out += '{';
    append_key(out, "description");
    append_json_string(out, tool->description);
    out += ',';
    append_key(out, "input_schema");
    append_compact_json(out, tool->input_schema);
    out += ',';
    append_key(out, "name");
    append_json_string(out, tool->name);
    out += '}';
  });
}

// A named tool becomes an object such as {"name":"auto","type":"tool"}, which can't be confused
// with the bare string "auto".
void append_tool_choice(std::string& out, const ToolChoice& choice) {
  switch (choice.kind) {
    case ToolChoice::Kind::Auto: out += "\"auto\""; return;
    case ToolChoice::Kind::Any: out += "\"any\""; return;
    case ToolChoice::Kind::Tool:
      out += '{';
      append_key(out, "name");
      append_json_string(out, choice.name);
      out += ",\"type\":\"tool\"}";
      return;
  }
}

// Keeps absent apart from zero: an unset seed gives null, a seed of 0 gives 0.
template <class T, class F>
void append_optional(std::string& out, const std::optional<T>& value, F write) {
  if (value.has_value()) {
    write(*value);
  } else {
    out += "null";
  }
}

}  // namespace

// A new member must go in at its sorted place, with its own comma; nothing sorts the keys
// afterwards.
std::string canonical_request_json(const CompletionRequest& request) {
  std::string out;
  out += '{';
  append_key(out, "effort");
  append_optional(out, request.effort, [&](Effort e) { append_json_string(out, effort_text(e)); });
  out += ',';
  append_key(out, "max_tokens");
  append_optional(out, request.max_tokens, [&](std::uint32_t n) { out += std::to_string(n); });
  out += ',';
  append_key(out, "messages");
  append_array(out, request.messages, [&](const ChatMessage& m) { append_message(out, m); });
  out += ',';
  append_key(out, "output_schema");
  append_optional(out, request.output_schema, [&](const JsonValue& v) { append_compact_json(out, v); });
  out += ',';
  append_key(out, "seed");
  append_optional(out, request.seed, [&](std::uint64_t n) { out += std::to_string(n); });
  out += ',';
  append_key(out, "stop");
  append_array(out, request.stop, [&](const std::string& stop) { append_json_string(out, stop); });
  out += ',';
  append_key(out, "temperature");
  // Written from the 32-bit value: widened to a double first, 0.7 would come out as
  // 0.699999988079071.
  append_optional(out, request.temperature, [&](float t) { sql::append_json_f32(out, t); });
  out += ',';
  append_key(out, "tool_choice");
  append_tool_choice(out, request.tool_choice);
  out += ',';
  append_key(out, "tools");
  append_tools(out, request.tools);
  out += '}';
  return out;
}

std::string request_hash(std::string_view model_id, const CompletionRequest& request) {
  const std::string canonical = canonical_request_json(request);
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  Blake3Hasher hasher;
  hasher.update(bytes(model_id));
  // Marks where the model id ends. String escaping leaves no raw zero byte in the canonical text,
  // so the last zero byte hashed is this one, and two different pairs of model and text can't give
  // the same input.
  const std::uint8_t separator = 0;
  hasher.update(std::span(&separator, 1));
  hasher.update(bytes(canonical));
  const Blake3Digest digest = hasher.finalize();
  return lower_hex(digest);
}

}  // namespace orvanta::llm
