// The OpenAI chat-completions wire, request side: the settings of a client of
// that wire (OpenAI, Gemini's compatible endpoint, Ollama), the request body
// and the client's wire identity.
//
// Layer: llm.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/secret_buffer.h"
#include "llm/completion_types.h"

namespace orvanta::llm {

// Fixed for a client's life; provider selection fills it per provider.
struct OpenAiWire {
  std::string model;      // sent with every request; key of the price lookup
  std::string base_url;   // "/chat/completions" is appended
  SecretBuffer api_key;   // bearer token
  std::optional<std::string> reasoning_effort;  // sent when a request names no effort
  std::string max_tokens_field;  // "max_completion_tokens" or "max_tokens"
  std::string provider;          // "openai", "gemini" or "ollama": first word of its errors
  bool supports_request_effort = false;
  bool supports_structured_outputs = false;
  bool reports_cost = false;
};

// The body, or Unsupported (nothing is sent) for an effort or output schema
// the client cannot express; the effort is checked first.
LlmResult<JsonValue> openai_request_body(const CompletionRequest& request, const OpenAiWire& wire);

ClientIdentity openai_wire_identity(const OpenAiWire& wire);

// The base URL without trailing "/", then "/chat/completions".
std::string openai_chat_completions_url(std::string_view base_url);

}  // namespace orvanta::llm
