/*
 * Settles the model calls of one step in a fixed order: all are charged to the run, all are
 * hashed, then traces are stored one by one until one fails. On failure the calls and hashes are
 * moved into the error, so the caller gets the whole step back.
 */
#include "ai/model_calls/llm_call_record.h"

#include <string>

#include "ai/graph/belief_graph.h"
#include "ai/run_context.h"
#include "llm/request_fingerprint.h"

namespace orvanta::ai {
namespace {

// Empties `calls` and `hashes` by moving from them, so it has to be the last use of both.
// hashes[i] belongs to calls[i], and the two must be equally long.
TracePersistRecord persist_failure(RunContext& run, std::vector<LlmCall>& calls,
                                   std::vector<std::string>& hashes, const ResolvedPrompt& prompt,
                                   GraphError error, std::uint64_t confirmed) {
  // Has to come before run.usage() is read, or the record would carry an older elapsed time.
  run.refresh_elapsed();
  TracePersistRecord record{run.usage(), {}, std::move(error), confirmed};
  record.calls.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    LlmCall& call = calls[i];
    record.calls.push_back(LlmCallRecord{std::move(call.request), std::move(call.outcome),
                                         std::move(hashes[i]), std::move(call.model_id),
                                         std::move(call.client), prompt, call.attempt});
  }
  return record;
}

}  // namespace

Result<void, AgentRuntimeError> llm_call_record(RunContext& run, std::vector<LlmCall> calls,
                                                const ResolvedPrompt& prompt) {
  // Charging has its own loop so that a store failure on the first of three calls still leaves all
  // three charged.
  for (const LlmCall& call : calls) charge_call_usage(run.tokens_used, run.cost_usd, call.outcome);

  const sql::JsonValue provenance = prompt_provenance(prompt);
  // The model id, not the client's identity, is what names a request.
  std::vector<std::string> hashes;
  // Every hash is made before the first store because a failure record needs those of the calls
  // not yet stored too.
  hashes.reserve(calls.size());
  for (const LlmCall& call : calls) hashes.push_back(llm::request_hash(call.model_id, call.request));

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const LlmCall& call = calls[i];
    auto stored = run.graph.record_llm_call(hashes[i], call.model_id,
                                            llm_outcome_image(call.outcome, call.attempt),
                                            trace_cost(call.outcome), &provenance);
    if (!stored) {
      // The index doubles as the count of traces stored: a failure at index 2 means calls 0 and 1
      // were stored, so 2 is reported.
      return std::unexpected(
          persist_failure(run, calls, hashes, prompt, std::move(stored.error()), i));
    }
  }
  return {};
}

}  // namespace orvanta::ai
