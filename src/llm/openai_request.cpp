/*
 * Translates a provider-neutral request into the JSON body of the chat-completions wire, and
 * describes the wire settings as an identity. Everything that can be refused is checked before the
 * body is begun; from there on, building cannot fail. Optional request fields are left out when
 * unset rather than sent as null, so the server's defaults apply. Small helpers each build one
 * nested object, and the wire settings decide field names and which features are allowed.
 */
#include "llm/openai_request.h"

#include <fmt/format.h>

#include "llm/client_identity.h"
#include "llm/wire_json.h"
#include "sql/json/json_number.h"

namespace orvanta::llm {

namespace {

// The {"type":"function","function":{...}} wrapper is the same for an offered tool, a past call
// and a forced choice, so all three are built here.
JsonValue function_object(JsonObject function) {
  JsonObject o;
  o.insert_or_assign("function", JsonValue::object(std::move(function)));
  o.insert_or_assign("type", json_text("function"));
  return JsonValue::object(std::move(o));
}

JsonValue tool_call_object(const ToolCall& call) {
  JsonObject function;
  // The wire wants the arguments as a string that holds JSON, not as a nested object: {"x":1}
  // travels as "{\"x\":1}". The reply side parses such strings back.
  function.insert_or_assign("arguments", json_text(compact_json(call.arguments)));
  function.insert_or_assign("name", json_text(call.name));
  JsonValue o = function_object(std::move(function));
  // A past call is the wrapper plus an id; the id is what a later tool message refers to through
  // "tool_call_id".
  o.as_object().insert_or_assign("id", json_text(call.id));
  return o;
}

JsonValue message_object(const ChatMessage& message) {
  JsonObject m;
  m.insert_or_assign("role", json_text(role_text(message)));
  if (const auto* a = std::get_if<ChatMessage::Assistant>(&message.body)) {
    // An assistant turn without text, typically one that only called tools, is sent with null
    // content instead of an empty string.
    m.insert_or_assign("content", a->content.empty() ? JsonValue::null() : json_text(a->content));
    if (!a->tool_calls.empty()) {
      JsonValue::Array calls;
      for (const ToolCall& call : a->tool_calls) calls.push_back(tool_call_object(call));
      m.insert_or_assign("tool_calls", JsonValue::array(std::move(calls)));
    }
  } else if (const auto* t = std::get_if<ChatMessage::Tool>(&message.body)) {
    // The error flag has no place on this wire.
    m.insert_or_assign("content", json_text(t->content));
    // Must equal the id of the assistant call it answers, or the server cannot pair the two.
    m.insert_or_assign("tool_call_id", json_text(t->call_id));
  } else {
    // The remaining message kinds carry nothing but content, which the generic lambda relies on: a
    // new kind without that member would not compile.
    std::visit([&](const auto& plain) { m.insert_or_assign("content", json_text(plain.content)); }, message.body);
  }
  return JsonValue::object(std::move(m));
}

JsonValue tool_object(const ToolSpec& tool) {
  JsonObject function;
  function.insert_or_assign("description", json_text(tool.description));
  function.insert_or_assign("name", json_text(tool.name));
  function.insert_or_assign("parameters", tool.input_schema);
  return function_object(std::move(function));
}

// Auto must not get here, as it would be sent as a function with the choice's name; the caller
// leaves the field out for it.
JsonValue tool_choice_value(const ToolChoice& choice) {
  if (choice.kind == ToolChoice::Kind::Any) return json_text("required");
  JsonObject function;
  function.insert_or_assign("name", json_text(choice.name));
  return function_object(std::move(function));
}

std::string effort_refusal(const OpenAiWire& wire, Effort effort, std::string_view profile) {
  return fmt::format("{}: request effort={} is not supported by model {} under profile {}", wire.provider,
                     effort_text(effort), wire.model, profile);
}

// The "reasoning_effort" member, absent, or the refusal of the request's effort.
LlmResult<std::optional<std::string>> reasoning_effort(const CompletionRequest& request, const OpenAiWire& wire) {
  // Without a request effort the client's fixed value is used, which may itself be absent; none of
  // the refusals below apply then.
  if (!request.effort) return wire.reasoning_effort;
  const Effort effort = *request.effort;
  if (!wire.supports_request_effort) {
    return std::unexpected(LlmClientError::unsupported(effort_refusal(wire, effort, "unsupported")));
  }
  // The profile stops at high, so Max is refused rather than quietly lowered.
  if (effort == Effort::Max) {
    return std::unexpected(
        LlmClientError::unsupported(effort_refusal(wire, effort, "reasoning-effort-low-medium-high-v1")));
  }
  // A client set up with a fixed effort keeps it: a request that names one is refused even if both
  // values are equal.
  if (wire.reasoning_effort) {
    return std::unexpected(LlmClientError::unsupported(
        fmt::format("{}: request effort cannot override the client's fixed reasoning_effort", wire.provider)));
  }
  return std::optional<std::string>(std::string(effort_text(effort)));
}

// Strict mode is always requested; the schema is passed through unchanged, so it has to meet the
// server's strict rules already.
JsonValue response_format(const JsonValue& schema) {
  JsonObject json_schema;
  json_schema.insert_or_assign("name", json_text("orvanta_structured_output"));
  json_schema.insert_or_assign("schema", schema);
  json_schema.insert_or_assign("strict", JsonValue::boolean(true));
  JsonObject format;
  format.insert_or_assign("json_schema", JsonValue::object(std::move(json_schema)));
  format.insert_or_assign("type", json_text("json_schema"));
  return JsonValue::object(std::move(format));
}

}  // namespace

LlmResult<JsonValue> openai_request_body(const CompletionRequest& request, const OpenAiWire& wire) {
  // Runs before the schema check, so a request that fails both reports the effort.
  const std::optional<std::string> effort = ORV_TRY(reasoning_effort(request, wire));
  if (request.output_schema && !wire.supports_structured_outputs) {
    return std::unexpected(LlmClientError::unsupported(
        fmt::format("{}: strict output_schema is not supported by this client", wire.provider)));
  }
  JsonObject body;
  body.insert_or_assign("model", json_text(wire.model));
  JsonValue::Array messages;
  for (const ChatMessage& m : request.messages) messages.push_back(message_object(m));
  body.insert_or_assign("messages", JsonValue::array(std::move(messages)));
  // The choice is nested under the tools on purpose: a forced choice without offered tools is
  // dropped, not sent.
  if (!request.tools.empty()) {
    JsonValue::Array tools;
    for (const ToolSpec& t : request.tools) tools.push_back(tool_object(t));
    body.insert_or_assign("tools", JsonValue::array(std::move(tools)));
    if (request.tool_choice.kind != ToolChoice::Kind::Auto) {
      body.insert_or_assign("tool_choice", tool_choice_value(request.tool_choice));
    }
  }
  // The key itself varies by provider, so the limit goes out under the one name this wire was
  // configured with.
  if (request.max_tokens) body.insert_or_assign(wire.max_tokens_field, json_unsigned(*request.max_tokens));
  if (request.temperature) body.insert_or_assign("temperature", sql::json_number_f32(*request.temperature));
  if (request.seed) body.insert_or_assign("seed", json_unsigned(*request.seed));
  if (!request.stop.empty()) {
    JsonValue::Array stops;
    for (const std::string& s : request.stop) stops.push_back(json_text(s));
    body.insert_or_assign("stop", JsonValue::array(std::move(stops)));
  }
  if (effort) body.insert_or_assign("reasoning_effort", json_text(*effort));
  if (request.output_schema) body.insert_or_assign("response_format", response_format(*request.output_schema));
  return JsonValue::object(std::move(body));
}

// Pairs describe behaviour that changes what is sent, so two clients with different settings can
// be told apart. The model is not among them.
ClientIdentity openai_wire_identity(const OpenAiWire& wire) {
  WireDefaults pairs;
  // The version follows request-effort support: v3 goes together with the "request_effort" pair
  // below, v2 goes without it.
  pairs.emplace_back("wire", wire.supports_request_effort ? "openai-chat-completions-v3" : "openai-chat-completions-v2");
  pairs.emplace_back("max_tokens_field", wire.max_tokens_field);
  // A marker keeps the pair present when no effort is fixed, instead of dropping it.
  pairs.emplace_back("reasoning_effort", wire.reasoning_effort ? std::string_view(*wire.reasoning_effort) : "<none>");
  if (wire.supports_request_effort) pairs.emplace_back("request_effort", "reasoning-effort-low-medium-high-v1");
  pairs.emplace_back("structured_outputs", wire.supports_structured_outputs ? "strict-json-schema-v1" : "unsupported");
  return make_client_identity(wire.provider, wire.base_url, pairs);
}

// Stripping all trailing slashes avoids a doubled one: "host/v1//" becomes
// "host/v1/chat/completions". An empty base gives just the path.
std::string openai_chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/chat/completions";
  return url;
}

}  // namespace orvanta::llm
