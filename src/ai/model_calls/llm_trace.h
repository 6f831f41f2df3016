// The records of the model calls an agent run makes, and the JSON images a
// call leaves in its "llm_trace" atom.
//
// A trace atom (kind "llm_trace", text = the request hash, immutable) holds
// the payload
//   {"cost_usd": number|null, "model_id": text, "prompt": provenance (only
//    when given), "recorded_at_micros": integer, "response": outcome image}
// The outcome image of a response is
//   {"attempt", "content", "finish_reason" ("Stop" ... "Error"),
//    "tool_calls": [{"arguments", "id", "name"}], "usage": null |
//    {"cost_usd": number|null, "input_tokens", "output_tokens"}}
// and of a failure
//   {"attempt", "error": {"kind", "message"[, "retry_after", "status"]},
//    "pre_dispatch": bool, "usage": null}
// with "kind" one of "unsupported_request", "backend", "http", "transport".
// A trace names the request by its hash only: neither the prompt text nor the
// request is stored, and a client is known by its digests alone.
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/model_calls/prompt_library.h"
#include "llm/completion_types.h"

namespace orvanta::ai {

// One call made through an LlmClient, held until it is charged and recorded.
struct LlmCall {
  // Copies the request and the outcome, so the caller keeps its own.
  LlmCall(const llm::CompletionRequest& request, std::string model_id,
          llm::ClientIdentity client, const llm::LlmResult<llm::CompletionResponse>& outcome)
      : request(request), outcome(outcome), model_id(std::move(model_id)),
        client(std::move(client)) {}

  llm::CompletionRequest request;
  llm::LlmResult<llm::CompletionResponse> outcome;
  std::string model_id;      // the client's model id at the time of the call
  llm::ClientIdentity client;
  std::uint32_t attempt = 1;  // 1-based
};

// What a failed recording hands back for each call of the step, so that the
// calls can still be reported.
struct LlmCallRecord {
  llm::CompletionRequest request;
  llm::LlmResult<llm::CompletionResponse> outcome;
  std::string request_hash;  // 64 lowercase hex digits
  std::string model_id;
  llm::ClientIdentity client;
  ResolvedPrompt prompt;      // the step's prompt, text included
  std::uint32_t attempt = 1;  // 1-based
};

// The limit of the bulk trace reader: one more trace fails the read.
inline constexpr std::uint64_t kMaxTraceAtoms = 1'000'000;

// A cost that can be counted: finite and not negative (-0.0 counts).
bool is_countable_cost(double cost_usd) noexcept;

// Charges one call's outcome to a run's usage counters (USD for the cost).
// A request refused before dispatch changes nothing; any other failure, or a
// response without usage, makes both unknown; a usage adds its tokens (an
// overflow makes them unknown) and its cost, which stays known only while
// every cost added is countable and so is the total. Once unknown, a
// counter stays unknown.
void charge_call_usage(std::optional<std::uint64_t>& tokens_used,
                       std::optional<double>& cost_usd,
                       const llm::LlmResult<llm::CompletionResponse>& outcome);

// The outcome image of the header comment, with "attempt".
sql::JsonValue llm_outcome_image(const llm::LlmResult<llm::CompletionResponse>& outcome,
                                 std::uint32_t attempt);

// {"hash", "node" (the prompt id's name), "source" ("override" or
// "shipped_default"), "version"}; never the text.
sql::JsonValue prompt_provenance(const ResolvedPrompt& prompt);

// The cost a call's trace carries: the usage's cost when the call succeeded
// with a countable one, 0.0 for a request refused before dispatch, none
// otherwise.
std::optional<double> trace_cost(const llm::LlmResult<llm::CompletionResponse>& outcome);

}  // namespace orvanta::ai
