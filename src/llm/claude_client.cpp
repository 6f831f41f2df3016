/*
 * Turns a completion request into one JSON POST to the Anthropic Messages API and the reply into a
 * CompletionResponse. complete() runs the steps in order: claude_request_body builds the body,
 * http_post_json sends it, and parse_claude_reply collects text, tool calls, finish reason and
 * usage. The helpers in between are free functions without state of their own, so body building
 * and reply parsing work without a client or a network. The client's own methods are const and
 * leave its model, key, agent and endpoint as constructed.
 */
#include "llm/claude_client.h"

#include <fmt/format.h>

#include <limits>

#include "common/decimal_digits.h"
#include "llm/client_identity.h"
#include "llm/http_post_json.h"
#include "llm/model_prices.h"
#include "llm/token_estimate.h"
#include "llm/wire_json.h"
#include "sql/json/json_number.h"

namespace orvanta::llm {

namespace {

JsonValue text_block(std::string_view text) {
  JsonObject block;
  block.insert_or_assign("text", json_text(text));
  block.insert_or_assign("type", json_text("text"));
  return JsonValue::object(std::move(block));
}

// The id goes out as it stands in the call, because the API pairs it with the tool_use_id of the
// tool_result that answers it.
JsonValue tool_use_block(const ToolCall& call) {
  JsonObject block;
  block.insert_or_assign("id", json_text(call.id));
  block.insert_or_assign("input", call.arguments);
  block.insert_or_assign("name", json_text(call.name));
  block.insert_or_assign("type", json_text("tool_use"));
  return JsonValue::object(std::move(block));
}

JsonValue message_object(std::string_view role, JsonValue content) {
  JsonObject m;
  m.insert_or_assign("content", std::move(content));
  m.insert_or_assign("role", json_text(role));
  return JsonValue::object(std::move(m));
}

// Messages in request order; system texts are gathered, joined by "\n".
JsonValue convert_messages(const std::vector<ChatMessage>& messages, std::string& system) {
  // System messages add no entry here, since the API takes system text in a top-level field.
  // Wherever they stand in the conversation, their texts end up together in `system`.
  JsonValue::Array out;
  for (const ChatMessage& message : messages) {
    if (const auto* m = std::get_if<ChatMessage::System>(&message.body)) {
      // The separator depends on text already gathered: "a" and "b" give "a\nb", while an empty
      // first text leaves no leading newline.
      if (!system.empty()) system += '\n';
      system += m->content;
    } else if (const auto* u = std::get_if<ChatMessage::User>(&message.body)) {
      out.push_back(message_object("user", json_text(u->content)));
    } else if (const auto* a = std::get_if<ChatMessage::Assistant>(&message.body)) {
      JsonValue::Array blocks;
      // The API refuses empty text blocks, so a turn that only calls tools sends its tool_use
      // blocks alone.
      if (!a->content.empty()) blocks.push_back(text_block(a->content));
      for (const ToolCall& call : a->tool_calls) blocks.push_back(tool_use_block(call));
      out.push_back(message_object("assistant", JsonValue::array(std::move(blocks))));
    } else {
      // Whatever passes the three tests above has to be a Tool message; std::get throws for any
      // other alternative.
      const auto& t = std::get<ChatMessage::Tool>(message.body);
      JsonObject block;
      block.insert_or_assign("content", json_text(t.content));
      block.insert_or_assign("is_error", JsonValue::boolean(t.is_error));
      block.insert_or_assign("tool_use_id", json_text(t.call_id));
      block.insert_or_assign("type", json_text("tool_result"));
      JsonValue::Array blocks;
      blocks.push_back(JsonValue::object(std::move(block)));
      // The API has no tool role, so a result travels as a user message. Each Tool message gets
      // its own, so two results in a row make two consecutive user messages.
      out.push_back(message_object("user", JsonValue::array(std::move(blocks))));
    }
  }
  return JsonValue::array(std::move(out));
}

JsonValue tools_array(const std::vector<ToolSpec>& tools) {
  JsonValue::Array out;
  for (const ToolSpec& tool : tools) {
    JsonObject t;
    t.insert_or_assign("description", json_text(tool.description));
    t.insert_or_assign("input_schema", tool.input_schema);
    t.insert_or_assign("name", json_text(tool.name));
    out.push_back(JsonValue::object(std::move(t)));
  }
  return JsonValue::array(std::move(out));
}

// Callers must filter out Auto first: every kind other than Tool becomes "any", which obliges the
// model to call some tool.
JsonValue tool_choice_object(const ToolChoice& choice) {
  JsonObject c;
  if (choice.kind == ToolChoice::Kind::Tool) {
    c.insert_or_assign("name", json_text(choice.name));
    c.insert_or_assign("type", json_text("tool"));
  } else {
    c.insert_or_assign("type", json_text("any"));
  }
  return JsonValue::object(std::move(c));
}

FinishReason finish_from_stop_reason(const JsonValue& reply) {
  const std::string* stop = json_string_member(reply, "stop_reason");
  // A missing or unknown stop reason becomes Error but does not fail the parse; the text and tool
  // calls already read are still returned.
  if (stop == nullptr) return FinishReason::Error;
  if (*stop == "end_turn" || *stop == "stop_sequence") return FinishReason::Stop;
  if (*stop == "tool_use") return FinishReason::ToolUse;
  if (*stop == "max_tokens" || *stop == "model_context_window_exceeded") return FinishReason::Length;
  if (*stop == "refusal") return FinishReason::Refusal;
  return FinishReason::Error;
}

// One count of the usage object into `out` (0 when absent and optional);
// false when a present count is not a 32-bit unsigned integer or a required one
// is missing.
bool read_count(const JsonValue& usage, std::string_view key, bool required, std::uint64_t& out) {
  out = 0;
  const JsonValue* v = json_member(usage, key);
  if (v == nullptr) return !required;
  const std::optional<std::uint64_t> n = sql::json_number_u64(*v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = *n;
  return true;
}

// Usage: cache reads and creations count as input; anything malformed means
// no usage at all.
std::optional<Usage> read_usage(const JsonValue& reply, std::string_view model) {
  const JsonValue* usage = json_member(reply, "usage");
  if (usage == nullptr || !is_nonempty_object(*usage)) return std::nullopt;
  std::uint64_t input = 0, cache_read = 0, cache_creation = 0, output = 0;
  if (!read_count(*usage, "input_tokens", true, input) ||
      !read_count(*usage, "cache_read_input_tokens", false, cache_read) ||
      !read_count(*usage, "cache_creation_input_tokens", false, cache_creation) ||
      !read_count(*usage, "output_tokens", true, output)) {
    return std::nullopt;
  }
  // The API reports cached tokens apart from input_tokens, so 100 fresh, 2000 read and 300 created
  // count as 2400. Three 32-bit counts cannot overflow the 64-bit sum, but the sum can pass 32
  // bits: 3,000,000,000 + 2,000,000,000 gives no usage, though each count was accepted.
  const std::uint64_t input_sum = input + cache_read + cache_creation;
  if (input_sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  Usage u;
  u.input_tokens = static_cast<std::uint32_t>(input_sum);
  u.output_tokens = static_cast<std::uint32_t>(output);
  // Only the combined input reaches the price, so cached tokens are not told apart from fresh ones
  // in the cost.
  u.cost_usd = usage_cost_usd(model, u.input_tokens, u.output_tokens);
  return u;
}

}  // namespace

bool claude_accepts_temperature(std::string_view model) {
  if (model.starts_with("claude-fable-")) return false;
  constexpr std::string_view kOpus4 = "claude-opus-4-";
  // Names outside this family, unknown models included, get the temperature.
  if (!model.starts_with(kOpus4)) return true;
  std::string_view minor = model.substr(kOpus4.size());
  // Keeps the text up to the next dash, or all of it when there is none: "claude-opus-4-6" and
  // "claude-opus-4-6-x" both yield "6", which is accepted, while "claude-opus-4-7" yields "7" and
  // is not.
  minor = minor.substr(0, minor.find('-'));
  // Not a number, or one above 2^32 - 1: the temperature is sent.
  const std::optional<std::uint64_t> number = parse_plus_decimal_digits(minor);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return true;
  return *number <= 6;
}

JsonValue claude_request_body(const CompletionRequest& request, std::string_view model) {
  JsonObject body;
  std::string system;
  // convert_messages also fills `system`, so it has to run before the test of that string below.
  body.insert_or_assign("messages", convert_messages(request.messages, system));
  body.insert_or_assign("model", json_text(model));
  // The API requires max_tokens, so a default is sent when the request sets none.
  body.insert_or_assign("max_tokens", json_unsigned(request.max_tokens.value_or(kAnthropicDefaultMaxTokens)));
  if (!system.empty()) body.insert_or_assign("system", json_text(system));
  if (!request.tools.empty()) {
    body.insert_or_assign("tools", tools_array(request.tools));
    // Auto is what the API does by default when tools are present, so it is left out. The test
    // sits inside the tools branch because a choice without tools would be refused.
    if (request.tool_choice.kind != ToolChoice::Kind::Auto) {
      body.insert_or_assign("tool_choice", tool_choice_object(request.tool_choice));
    }
  }
  // For a model that does not take a temperature the setting is dropped without an error; the
  // caller is not told.
  if (request.temperature && claude_accepts_temperature(model)) {
    body.insert_or_assign("temperature", sql::json_number_f32(*request.temperature));
  }
  // Effort and schema are independent but share this object, which is sent only when at least one
  // of them is set.
  JsonObject output_config;
  if (request.effort) output_config.insert_or_assign("effort", json_text(effort_text(*request.effort)));
  if (request.output_schema) {
    JsonObject format;
    format.insert_or_assign("schema", *request.output_schema);
    format.insert_or_assign("type", json_text("json_schema"));
    output_config.insert_or_assign("format", JsonValue::object(std::move(format)));
  }
  if (!output_config.empty()) body.insert_or_assign("output_config", JsonValue::object(std::move(output_config)));
  if (!request.stop.empty()) {
    JsonValue::Array stops;
    for (const std::string& s : request.stop) stops.push_back(json_text(s));
    body.insert_or_assign("stop_sequences", JsonValue::array(std::move(stops)));
  }
  return JsonValue::object(std::move(body));
}

LlmResult<CompletionResponse> parse_claude_reply(const JsonValue& reply, std::string_view model) {
  const JsonValue* content = json_member(reply, "content");
  // Only a missing or non-array content is an error here; an empty array goes on and gives an
  // empty response.
  if (content == nullptr || content->kind() != JsonValue::Kind::Array) {
    return std::unexpected(LlmClientError::backend("anthropic: missing content array"));
  }
  CompletionResponse response;
  std::string skipped;
  // Gathers the types of ignored blocks, for example "thinking, untyped". They appear only in the
  // output-limit error below; a successful response does not mention them.
  const auto skip = [&](std::string_view type) {
    if (!skipped.empty()) skipped += ", ";
    skipped += type;
  };
  for (const JsonValue& block : content->as_array()) {
    const std::string* type = json_string_member(block, "type");
    if (type == nullptr) {
      skip("untyped");
    } else if (*type == "text") {
      // Several text blocks are joined with nothing between them.
      if (const std::string* text = json_string_member(block, "text")) response.content += *text;
    } else if (*type == "tool_use") {
      ToolCall call;
      // A missing id, name or input leaves that field at its default, and the call is still added.
      if (const std::string* id = json_string_member(block, "id")) call.id = *id;
      if (const std::string* name = json_string_member(block, "name")) call.name = *name;
      if (const JsonValue* input = json_member(block, "input")) call.arguments = *input;
      response.tool_calls.push_back(std::move(call));
    } else {
      skip(*type);
    }
  }
  response.finish_reason = finish_from_stop_reason(reply);
  // A limit reached before any text or tool call leaves nothing to use, so it is reported as an
  // error. With partial text or a tool call the response is returned, and its Length reason tells
  // the caller it was cut off.
  if (response.finish_reason == FinishReason::Length && response.content.empty() &&
      response.tool_calls.empty()) {
    return std::unexpected(LlmClientError::backend(fmt::format(
        "anthropic: hit an output limit with no text or tool_use (skipped blocks: [{}]); raise "
        "max_tokens or cap reasoning via output_config effort",
        skipped)));
  }
  // Missing or malformed usage leaves this empty and does not fail the reply.
  response.usage = read_usage(reply, model);
  return response;
}

ClaudeClient::ClaudeClient(std::string model, SecretBuffer api_key, HttpAgent agent, std::string endpoint)
    : model_(std::move(model)), api_key_(std::move(api_key)), agent_(std::move(agent)), endpoint_(std::move(endpoint)) {}

LlmResult<CompletionResponse> ClaudeClient::complete(const CompletionRequest& request) const {
  const JsonValue body = claude_request_body(request, model_);
  // A view into the client's own key buffer, not a copy; it must not be kept beyond the life of
  // the client.
  const std::string_view key(reinterpret_cast<const char*>(api_key_.data()), api_key_.size());
  const HttpHeader headers[] = {
      {"x-api-key", key},
      {"anthropic-version", kAnthropicVersion},
      {"content-type", "application/json"},
  };
  const JsonValue reply = ORV_TRY(http_post_json(agent_, endpoint_, headers, body, key));
  return parse_claude_reply(reply, model_);
}

ClientIdentity ClaudeClient::identity() const {
  return make_client_identity("claude", endpoint_,
                              {{"wire", "anthropic-messages-v2"},
                               {"anthropic-version", kAnthropicVersion},
                               {"default_max_tokens", "4096"},
                               {"structured_outputs", "json-schema-output-config-v1"}});
}

std::uint64_t ClaudeClient::count_tokens(const std::vector<ChatMessage>& messages) const {
  // A local estimate from the messages alone: no request is sent, and tool specs and the output
  // schema are not counted.
  return estimate_tokens(messages);
}

}  // namespace orvanta::llm
