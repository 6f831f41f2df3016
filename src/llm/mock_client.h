// The in-process mock client: answers with scripted responses, first in first
// out, whatever the request; "mock: no scripted responses left" once they are
// used up.
//
// Layer: llm. The queue is the only state that changes; a mutex guards it, so
// concurrent calls each take a different response or fail.
#pragma once

#include <deque>
#include <mutex>

#include "llm/completion_types.h"

namespace orvanta::llm {

class MockClient final : public LlmClient {
 public:
  explicit MockClient(std::deque<CompletionResponse> responses) : responses_(std::move(responses)) {}

  LlmResult<CompletionResponse> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return "mock"; }
  ClientIdentity identity() const override;
  bool supports_structured_outputs() const override { return false; }
  std::uint64_t count_tokens(const std::vector<ChatMessage>& messages) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<CompletionResponse> responses_;
};

}  // namespace orvanta::llm
