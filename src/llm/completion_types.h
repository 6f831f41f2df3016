// The provider-neutral completion interface: one request type, one response
// type, one error type, and the abstract client every model call goes through.
//
// Layer: llm. Clients are shared between threads (std::shared_ptr<LlmClient>):
// every implementation allows concurrent calls of all five operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/held_objects.h"
#include "common/result.h"
#include "sql/json/json_value.h"

namespace orvanta::llm {

using sql::JsonValue;

// One tool call made by the model.
struct ToolCall {
  std::string id;       // as the provider gave it (a wire may supply one)
  std::string name;
  JsonValue arguments;  // normally an object
};

// One tool offered to the model.
struct ToolSpec {
  std::string name;
  std::string description;
  JsonValue input_schema;  // JSON Schema of the arguments
};

// One message of a conversation: four variants, each with a fixed role text.
struct ChatMessage {
  struct System {
    std::string content;
  };
  struct User {
    std::string content;
  };
  struct Assistant {
    std::string content;  // may be empty
    std::vector<ToolCall> tool_calls;
  };
  struct Tool {
    std::string call_id;  // the id of the ToolCall answered
    std::string content;
    bool is_error = false;  // the tool failed; content describes the failure
  };
  std::variant<System, User, Assistant, Tool> body;

  static ChatMessage system(std::string content) { return {System{std::move(content)}}; }
  static ChatMessage user(std::string content) { return {User{std::move(content)}}; }
  static ChatMessage assistant(std::string content, std::vector<ToolCall> calls = {}) {
    return {Assistant{std::move(content), std::move(calls)}};
  }
  static ChatMessage tool(std::string call_id, std::string content, bool is_error) {
    return {Tool{std::move(call_id), std::move(content), is_error}};
  }
};

// "system", "user", "assistant" or "tool".
std::string_view role_text(const ChatMessage& message);

struct ToolChoice {
  enum class Kind : std::uint8_t { Auto, Any, Tool };
  Kind kind = Kind::Auto;
  std::string name;  // the tool that must be called, for Kind::Tool

  static ToolChoice automatic() { return {}; }
  static ToolChoice any() { return {Kind::Any, {}}; }
  static ToolChoice tool(std::string name) { return {Kind::Tool, std::move(name)}; }
};

enum class Effort : std::uint8_t { Low, Medium, High, Max };
// "low", "medium", "high", "max".
std::string_view effort_text(Effort effort);

struct CompletionRequest {
  std::vector<ChatMessage> messages;  // oldest first; system text travels here
  std::vector<ToolSpec> tools;
  ToolChoice tool_choice;
  std::optional<std::uint32_t> max_tokens;  // absent: each wire's own default
  std::optional<float> temperature;
  std::optional<Effort> effort;
  std::optional<JsonValue> output_schema;  // structured output
  std::vector<std::string> stop;
  std::optional<std::uint64_t> seed;

  // Replaces the tool list (the old one is released).
  static CompletionRequest set_tools(CompletionRequest request, std::vector<ToolSpec> tools) {
    request.tools = std::move(tools);
    return request;
  }
};

enum class FinishReason : std::uint8_t { Stop, Length, ToolUse, Refusal, ContentFilter, Error };
// The texts towards users: "stop", "length", "tool_use", "refusal",
// "content_filter", "error".
std::string_view finish_reason_text(FinishReason reason);
// The value names kept in call traces: "Stop" ... "Error".
std::string_view finish_reason_name(FinishReason reason);

struct Usage {
  std::uint32_t input_tokens = 0;  // Anthropic: cache reads and creations included
  std::uint32_t output_tokens = 0;
  std::optional<double> cost_usd;  // US dollars, when the model has a price
};

struct CompletionResponse {
  std::string content;  // empty when the model only called tools
  std::vector<ToolCall> tool_calls;
  FinishReason finish_reason = FinishReason::Stop;
  std::optional<Usage> usage;  // absent without usable token counts
};

// The one error type of the layer. `message` is the Unsupported, Backend and
// Transport text and the Http body text.
struct LlmClientError {
  enum class Kind : std::uint8_t { Unsupported, Backend, Http, Transport };
  Kind kind = Kind::Backend;
  std::string message;
  std::uint16_t status = 0;                // Http only
  std::optional<std::uint64_t> retry_after;  // Http only: seconds the provider asked for

  static LlmClientError unsupported(std::string text) { return {Kind::Unsupported, std::move(text), 0, std::nullopt}; }
  static LlmClientError backend(std::string text) { return {Kind::Backend, std::move(text), 0, std::nullopt}; }
  static LlmClientError transport(std::string text) { return {Kind::Transport, std::move(text), 0, std::nullopt}; }
  static LlmClientError http(std::uint16_t status, std::string body,
                             std::optional<std::uint64_t> retry_after) {
    return {Kind::Http, std::move(body), status, retry_after};
  }

  // "llm request unsupported: {}", "llm backend error: {}", "llm http {}: {}",
  // "llm transport error: {}".
  std::string display() const;
};

// The wire behaviour of a client without its secrets.
struct ClientIdentity {
  std::string provider;              // "claude", "openai", "gemini", "ollama", "in-process"
  std::string endpoint_sha256;       // 64 lowercase hex digits
  std::string wire_defaults_sha256;  // 64 lowercase hex digits
};

template <class T>
using LlmResult = Result<T, LlmClientError>;

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  virtual LlmResult<CompletionResponse> complete(const CompletionRequest& request) const = 0;
  virtual std::string_view model_id() const = 0;
  virtual ClientIdentity identity() const = 0;
  virtual bool supports_structured_outputs() const = 0;
  // A cheap local estimate of the prompt size; never contacts a provider.
  virtual std::uint64_t count_tokens(const std::vector<ChatMessage>& messages) const = 0;
  // The application objects this client holds references to (none for the
  // built-in clients); the first non-zero answer of `visit`, else 0.
  virtual int visit_held_objects(HeldObjectVisit /*visit*/, void* /*context*/) const { return 0; }
};

}  // namespace orvanta::llm
