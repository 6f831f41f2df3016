// Charging and recording the model calls of one step of a run.
//
// Layer: ai.
#pragma once

#include <vector>

#include "ai/agent/agent_error.h"
#include "ai/model_calls/llm_trace.h"
#include "common/result.h"

namespace orvanta::ai {

struct RunContext;

// Charges every call to the run's usage, in order, then stores one trace per
// call in the run's belief graph, each with the step prompt's provenance.
// The charge stays whether or not the traces are stored. The first trace
// that cannot be stored ends the recording with TracePersist: the usage as
// it then stands (elapsed time refreshed), a record of every call of the
// step, the store's error and the number of traces stored before it.
Result<void, AgentRuntimeError> llm_call_record(RunContext& run, std::vector<LlmCall> calls,
                                                const ResolvedPrompt& prompt);

}  // namespace orvanta::ai
