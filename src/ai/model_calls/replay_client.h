// ReplayClient: a model client that makes no live call. It answers each
// request with the response, or the provider failure, recorded for the same
// request hash in a belief graph's traces, and counts the requests it has no
// recording for. Handed to an agent in place of a provider client, it
// reproduces a recorded run for audit.
//
// Layer: ai. The recordings are only read after construction and the miss
// count is atomic, so one client may answer on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/graph/graph_error.h"
#include "common/result.h"
#include "llm/completion_types.h"

namespace orvanta::ai {

class BeliefGraph;

class ReplayClient final : public llm::LlmClient {
 public:
  // `recordings` are (request hash, outcome image) pairs, oldest first: a
  // later pair replaces an earlier one with the same hash, so the last
  // attempt of a retried request is what is replayed.
  ReplayClient(std::string model_id,
               std::vector<std::pair<std::string, sql::JsonValue>> recordings);

  // From the graph's traces: the newest trace's model id (none: NoTraces)
  // and every recorded response.
  static Result<std::shared_ptr<ReplayClient>, GraphError> from_graph(const BeliefGraph& graph);

  // The recorded outcome of the request's hash under this client's model
  // id; a request without one counts a miss and fails with "replay: no
  // recorded response for {hash}". A hit is not consumed.
  llm::LlmResult<llm::CompletionResponse> complete(
      const llm::CompletionRequest& request) const override;
  std::string_view model_id() const override { return model_id_; }
  llm::ClientIdentity identity() const override;
  bool supports_structured_outputs() const override { return false; }
  std::uint64_t count_tokens(const std::vector<llm::ChatMessage>&) const override { return 0; }

  // Requests answered with "no recorded response" so far.
  std::uint32_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }

 private:
  std::string model_id_;
  std::unordered_map<std::string, sql::JsonValue> responses_;  // request hash -> outcome image
  mutable std::atomic<std::uint32_t> misses_{0};
};

// The outcome a recorded image stands for, read leniently: a non-object is
// an empty response; an "error" member is the failure it describes; any
// other object a response whose odd or missing members take their defaults
// (empty content, no tool calls, Stop, no usage).
llm::LlmResult<llm::CompletionResponse> replayed_outcome(const sql::JsonValue& image);

}  // namespace orvanta::ai
