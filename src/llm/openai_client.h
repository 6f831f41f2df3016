// Clients of the OpenAI chat-completions wire: OpenAiClient (providers
// "openai" and "gemini") and OllamaClient (provider "ollama"), which answers
// every operation exactly as the record it holds.
//
// Layer: llm. Neither holds mutable state; the key lives in a wiping buffer
// and appears in no error text, rendering or identity.
#pragma once

#include <string_view>

#include "llm/completion_types.h"
#include "llm/http_agent.h"
#include "llm/openai_request.h"

namespace orvanta::llm {

class OpenAiClient final : public LlmClient {
 public:
  OpenAiClient(OpenAiWire wire, HttpAgent agent) : wire_(std::move(wire)), agent_(std::move(agent)) {}

  // Builds the body (refusals before anything is sent), posts it to the base
  // URL's "/chat/completions" with a bearer key and reads the reply.
  LlmResult<CompletionResponse> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return wire_.model; }
  ClientIdentity identity() const override { return openai_wire_identity(wire_); }
  bool supports_structured_outputs() const override { return wire_.supports_structured_outputs; }
  std::uint64_t count_tokens(const std::vector<ChatMessage>& messages) const override;

  const OpenAiWire& wire() const { return wire_; }
  const HttpAgent& agent() const { return agent_; }

 private:
  OpenAiWire wire_;
  HttpAgent agent_;
};

class OllamaClient final : public LlmClient {
 public:
  explicit OllamaClient(OpenAiClient inner) : inner_(std::move(inner)) {}

  LlmResult<CompletionResponse> complete(const CompletionRequest& request) const override {
    return inner_.complete(request);
  }
  std::string_view model_id() const override { return inner_.model_id(); }
  ClientIdentity identity() const override { return inner_.identity(); }
  bool supports_structured_outputs() const override { return inner_.supports_structured_outputs(); }
  std::uint64_t count_tokens(const std::vector<ChatMessage>& messages) const override {
    return inner_.count_tokens(messages);
  }

  const OpenAiClient& record() const { return inner_; }

 private:
  OpenAiClient inner_;
};

}  // namespace orvanta::llm
