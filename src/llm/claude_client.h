// The Anthropic Messages client: a completion request as one POST to the
// messages endpoint ("x-api-key", "anthropic-version: 2023-06-01"), the reply's
// content blocks, stop reason and usage read back, the usage priced from the
// model table.
//
// Layer: llm. Holds no mutable state; the key lives in a wiping buffer and
// appears in no error text, rendering or identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/secret_buffer.h"
#include "llm/completion_types.h"
#include "llm/http_agent.h"

namespace orvanta::llm {

inline constexpr std::string_view kAnthropicMessagesEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 4096;

class ClaudeClient final : public LlmClient {
 public:
  // `endpoint`: the messages URL (provider selection passes the public one).
  ClaudeClient(std::string model, SecretBuffer api_key, HttpAgent agent,
               std::string endpoint = std::string(kAnthropicMessagesEndpoint));

  LlmResult<CompletionResponse> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return model_; }
  ClientIdentity identity() const override;
  bool supports_structured_outputs() const override { return true; }
  std::uint64_t count_tokens(const std::vector<ChatMessage>& messages) const override;

  const HttpAgent& agent() const { return agent_; }

 private:
  std::string model_;
  SecretBuffer api_key_;
  HttpAgent agent_;
  std::string endpoint_;
};

// The request body (members in ascending key order as every JSON object).
JsonValue claude_request_body(const CompletionRequest& request, std::string_view model);
// Whether the model takes a sampling temperature.
bool claude_accepts_temperature(std::string_view model);
// The reply read into a response (usage priced for `model`).
LlmResult<CompletionResponse> parse_claude_reply(const JsonValue& reply, std::string_view model);

}  // namespace orvanta::llm
