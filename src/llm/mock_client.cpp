/*
 * Pops one scripted response under the mutex for each completion, and takes identity and token
 * counts from shared helpers.
 */
#include "llm/mock_client.h"

#include "llm/client_identity.h"
#include "llm/token_estimate.h"

namespace orvanta::llm {

LlmResult<CompletionResponse> MockClient::complete(const CompletionRequest&) const {
  std::lock_guard lock(mutex_);
  if (responses_.empty()) return std::unexpected(LlmClientError::backend("mock: no scripted responses left"));
  // Moves out before pop_front destroys the slot; both happen under one lock, so no two callers
  // get the same response.
  CompletionResponse response = std::move(responses_.front());
  responses_.pop_front();
  return response;
}

ClientIdentity MockClient::identity() const { return in_process_identity(); }

std::uint64_t MockClient::count_tokens(const std::vector<ChatMessage>& messages) const {
  return estimate_tokens(messages);
}

}  // namespace orvanta::llm
