// The work of each loop state but Plan, one function per state; Agent::step
// picks the one of the state it is given. Internal to the loop.
//
// Layer: ai.
#pragma once

#include "ai/agent/agent_error.h"
#include "ai/agent/agent_state.h"

namespace orvanta::ai {

struct RunContext;

Result<AgentState, AgentRuntimeError> dispatch_step(RunContext& run);
Result<AgentState, AgentRuntimeError> reason_step(RunContext& run, ReasonState state);
AgentState act_step(const RunContext& run, ActState state);
Result<AgentState, AgentRuntimeError> observe_step(RunContext& run, ObserveState state);
Result<AgentState, AgentRuntimeError> replan_step(RunContext& run, const ReplanState& state);
Result<AgentState, AgentRuntimeError> converge_step(RunContext& run);

}  // namespace orvanta::ai
