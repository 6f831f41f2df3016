/*
 * Turns a decoded chat-completion object into a response, taking the first choice and ignoring the
 * rest. The outcome is settled in a fixed order: content filter, refusal, structured tool calls, a
 * call recovered from the text, and last the reported finish reason. Usage is read separately, so
 * unusable token counts cost the caller only the usage and never the answer. Helpers signal "not
 * there" with nullopt or null, and only a missing choice or message becomes an error.
 */
#include "llm/openai_reply.h"

#include <algorithm>
#include <limits>

#include "llm/model_prices.h"
#include "llm/wire_json.h"
#include "sql/json/json_number.h"
#include "sql/json/json_text.h"

namespace orvanta::llm {

namespace {

// Reduces a parse failure to nullopt: callers need to know only that the text is unusable, not
// why.
std::optional<JsonValue> parse_json(std::string_view text) {
  sql::CancelPoll poll;
  auto parsed = sql::json_parse_text(text, poll);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The calls of the message; nullopt when the message attempted none. An
// element with unusable arguments empties the list (still an attempt).
std::optional<std::vector<ToolCall>> read_tool_calls(const JsonValue& message) {
  const JsonValue* calls = json_member(message, "tool_calls");
  // An empty array counts as no attempt, which leaves the way open for recovery from the text.
  if (calls == nullptr || calls->kind() != JsonValue::Kind::Array || calls->as_array().empty()) {
    return std::nullopt;
  }
  std::vector<ToolCall> out;
  for (const JsonValue& element : calls->as_array()) {
    const JsonValue* function = json_member(element, "function");
    const std::string* arguments = function == nullptr ? nullptr : json_string_member(*function, "arguments");
    std::optional<JsonValue> parsed;
    if (arguments != nullptr) parsed = parse_json(*arguments);
    // Drops the calls already collected too: with three calls and a broken second one, the result
    // is an empty list, so a caller never runs part of a batch.
    if (!parsed) return std::vector<ToolCall>{};
    ToolCall call;
    if (const std::string* id = json_string_member(element, "id")) call.id = *id;
    // Dereferencing function is sound here, since arguments could only be found through it. A
    // missing id or name is tolerated and leaves the field as constructed.
    if (const std::string* name = json_string_member(*function, "name")) call.name = *name;
    call.arguments = std::move(*parsed);
    out.push_back(std::move(call));
  }
  return out;
}

// An absent or unknown reason maps to Error, so a reply that does not say how it ended is not
// mistaken for a finished one.
FinishReason finish_from_text(const std::string* finish) {
  if (finish == nullptr) return FinishReason::Error;
  if (*finish == "stop") return FinishReason::Stop;
  if (*finish == "length") return FinishReason::Length;
  if (*finish == "tool_calls" || *finish == "function_call") return FinishReason::ToolUse;
  if (*finish == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Error;
}

std::optional<std::uint32_t> read_u32(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> n = sql::json_number_u64(*v);
  // Checked before the narrowing cast, which would otherwise wrap 4294967296 to 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// All or nothing: both counts must be present and fit 32 bits, and a total, when given, must agree
// with them. A reply without "total_tokens" is accepted.
std::optional<Usage> read_usage(const JsonValue& reply, std::string_view model, bool reports_cost) {
  const JsonValue* usage = json_member(reply, "usage");
  if (usage == nullptr || !is_nonempty_object(*usage)) return std::nullopt;
  const std::optional<std::uint32_t> prompt = read_u32(json_member(*usage, "prompt_tokens"));
  const std::optional<std::uint32_t> completion = read_u32(json_member(*usage, "completion_tokens"));
  if (!prompt || !completion) return std::nullopt;
  if (const JsonValue* total = json_member(*usage, "total_tokens")) {
    const std::optional<std::uint64_t> n = sql::json_number_u64(*total);
    // Widened before adding, because two 32-bit counts can sum past 32 bits. Counts of 10 and 5
    // with a total of 20 discard the usage.
    if (!n || *n != std::uint64_t{*prompt} + *completion) return std::nullopt;
  }
  Usage u;
  u.input_tokens = *prompt;
  u.output_tokens = *completion;
  // A model without a price still gets its token counts, just no cost.
  if (reports_cost) u.cost_usd = usage_cost_usd(model, u.input_tokens, u.output_tokens);
  return u;
}

// The first "{" to the "}" that closes it, strings and escapes respected.
std::optional<std::string_view> first_balanced_object(std::string_view text) {
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  // The scan starts on the opening brace, so depth is at least 1 before a closing brace can lower
  // it, and the unsigned counter cannot wrap.
  std::size_t depth = 0;
  JsonStringTracker strings;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // Characters the tracker claims as string content skip the brace count. In {"a":{"b":"}"}} the
    // quoted brace is passed over, depth goes 1, 2, 1, 0, and the whole text is returned.
    if (strings.consume(c)) continue;
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(start, i - start + 1);
    }
  }
  // Text that ends before the braces balance, such as a reply cut off by the token limit, yields
  // nothing.
  return std::nullopt;
}

}  // namespace

// Only the first balanced object is tried; if it does not parse or fits no tool, later objects in
// the text are not looked at.
std::optional<ToolCall> recover_tool_call(std::string_view text, const std::vector<std::string_view>& tool_names) {
  const std::optional<std::string_view> candidate = first_balanced_object(text);
  if (!candidate) return std::nullopt;
  std::optional<JsonValue> object = parse_json(*candidate);
  if (!object || object->kind() != JsonValue::Kind::Object) return std::nullopt;
  ToolCall call;
  if (const std::string* name = json_string_member(*object, "name")) {
    // A name that was not offered ends the recovery, even when a single tool was offered and the
    // object could pass as its arguments.
    if (std::ranges::find(tool_names, std::string_view(*name)) == tool_names.end()) return std::nullopt;
    call.name = *name;
    if (const JsonValue* p = json_member(*object, "parameters")) {
      call.arguments = *p;
    } else if (const JsonValue* a = json_member(*object, "arguments")) {
      call.arguments = *a;
    } else {
      call.arguments = JsonValue::object({});
    }
  } else {
    // With several tools nothing tells which one is meant. An object holding "tool_calls" is an
    // envelope around calls, not one tool's arguments.
    if (tool_names.size() != 1 || json_member(*object, "tool_calls") != nullptr) return std::nullopt;
    call.name = std::string(tool_names.front());
    call.arguments = std::move(*object);
  }
  // The id is derived from the name alone, so recovering the same tool in two turns gives the same
  // id twice.
  call.id = "recovered_" + call.name;
  return call;
}

LlmResult<CompletionResponse> parse_openai_reply(const JsonValue& reply, const ToolChoice& tool_choice,
                                                 const std::vector<std::string_view>& tool_names,
                                                 std::string_view model, bool reports_cost) {
  const JsonValue* choices = is_nonempty_object(reply) ? json_member(reply, "choices") : nullptr;
  if (choices == nullptr || choices->kind() != JsonValue::Kind::Array || choices->as_array().empty()) {
    return std::unexpected(LlmClientError::backend("openai: missing choices"));
  }
  const JsonValue& choice = choices->as_array().front();
  const JsonValue* message = is_nonempty_object(choice) ? json_member(choice, "message") : nullptr;
  if (message == nullptr) return std::unexpected(LlmClientError::backend("openai: missing message"));

  CompletionResponse response;
  const std::string* content = json_string_member(*message, "content");
  const std::string* refusal = json_string_member(*message, "refusal");
  // An empty refusal is treated as none; otherwise a normal answer that carries "" there would be
  // reported as Refusal.
  if (refusal != nullptr && refusal->empty()) refusal = nullptr;
  const std::string* finish = json_string_member(choice, "finish_reason");

  // Tested first so that filtering wins over a refusal or tool calls in the same message. Partial
  // content is preferred over the refusal text, and tool calls are not read.
  if (finish != nullptr && *finish == "content_filter") {
    response.finish_reason = FinishReason::ContentFilter;
    if (content != nullptr && !content->empty()) {
      response.content = *content;
    } else if (refusal != nullptr) {
      response.content = *refusal;
    }
  } else if (refusal != nullptr) {
    response.finish_reason = FinishReason::Refusal;
    response.content = *refusal;
  } else {
    if (content != nullptr) response.content = *content;
    // Tests the optional, not the list: an attempt with unusable arguments gives ToolUse with no
    // calls, and recovery from text is not tried.
    if (std::optional<std::vector<ToolCall>> calls = read_tool_calls(*message)) {
      response.tool_calls = std::move(*calls);
      response.finish_reason = FinishReason::ToolUse;
    } else if (std::optional<ToolCall> recovered =
                   tool_choice.kind == ToolChoice::Kind::Auto ? std::nullopt
                                                             : recover_tool_call(response.content, tool_names)) {
      // The content stays in the response as well, so the JSON text the call came from is still
      // visible to the caller.
      response.tool_calls.push_back(std::move(*recovered));
      response.finish_reason = FinishReason::ToolUse;
    } else {
      response.finish_reason = finish_from_text(finish);
    }
  }
  // Read for every outcome above, as filtered and refused replies can report tokens too.
  response.usage = read_usage(reply, model, reports_cost);
  return response;
}

}  // namespace orvanta::llm
