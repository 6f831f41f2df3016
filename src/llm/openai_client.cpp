/*
 * Runs one chat completion as a straight pipeline: build the body, post it, parse the reply.
 * ORV_TRY ends the pipeline at the first failure, so a refused request never reaches the network.
 * The wire settings steer both ends, the body's fields and the pricing of the usage.
 */
#include "llm/openai_client.h"

#include "common/secret_buffer.h"
#include "llm/http_post_json.h"
#include "llm/openai_reply.h"
#include "llm/token_estimate.h"

namespace orvanta::llm {

namespace {

// "Bearer " and the key, in a buffer wiped when the call ends.
SecretBuffer bearer_value(const SecretBuffer& key) {
  constexpr std::string_view kBearer = "Bearer ";
  SecretBuffer value;
  value.append(std::span(reinterpret_cast<const std::uint8_t*>(kBearer.data()), kBearer.size()));
  value.append(key.span());
  return value;
}

std::string_view as_text(const SecretBuffer& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

LlmResult<CompletionResponse> OpenAiClient::complete(const CompletionRequest& request) const {
  const JsonValue body = ORV_TRY(openai_request_body(request, wire_));
  const std::string url = openai_chat_completions_url(wire_.base_url);
  // The header entries are only views, so this buffer has to stay alive until the post returns.
  const SecretBuffer authorization = bearer_value(wire_.api_key);
  const HttpHeader headers[] = {
      {"authorization", as_text(authorization)},
      {"content-type", "application/json"},
  };
  // Ollama's key is a placeholder (the provider name), not a credential: its
  // error texts keep every word.
  const std::string_view secret = wire_.provider == "ollama" ? std::string_view() : as_text(wire_.api_key);
  const JsonValue reply = ORV_TRY(http_post_json(agent_, url, headers, body, secret));
  std::vector<std::string_view> tool_names;
  tool_names.reserve(request.tools.size());
  // These views point into the request's tool specs, which outlive the parse; the names are needed
  // only to check a call recovered from text.
  for (const ToolSpec& tool : request.tools) tool_names.push_back(tool.name);
  return parse_openai_reply(reply, request.tool_choice, tool_names, wire_.model, wire_.reports_cost);
}

std::uint64_t OpenAiClient::count_tokens(const std::vector<ChatMessage>& messages) const {
  return estimate_tokens(messages);
}

}  // namespace orvanta::llm
