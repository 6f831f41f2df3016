// Accessors of the agent API's classes (created on first use) and the
// constructors other files of the layer use to wrap engine values.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <memory>
#include <string>
#include <vector>

#include "python/call_frame.h"

namespace orvanta::llm {
class LlmClient;
}
namespace orvanta::mem {
class Memory;
}

namespace orvanta::ai {
class PromptLibrary;
class ProposalOperator;
class ToolRegistry;
struct AgentBudget;
struct AgentConfig;
struct AgentReport;
struct DiscoveryGoal;
struct DiscoveryReport;
}  // namespace orvanta::ai

namespace orvanta::python {

PyTypeObject* llm_client_type();
PyTypeObject* tool_registry_type();
PyTypeObject* prompt_library_type();
PyTypeObject* belief_graph_type();

struct BeliefGraphState;
// A new BeliefGraph (of `type`, else of the class) over `region` of Memory
// object `memory`, holding it and a share of its engine; nothing is read or
// checked. nullptr with the exception set.
PyObject* belief_graph_into_py(PyObject* memory, std::string region, PyTypeObject* type = nullptr);
// The shared state of a BeliefGraph object (of the class; checked by the
// caller).
std::shared_ptr<BeliefGraphState> belief_graph_state_of(PyObject* graph);

// A new LLMClient sharing `client`.
PyObject* llm_client_into_py(std::shared_ptr<llm::LlmClient> client);
// The client of an LLMClient object (of the class; checked by the caller).
std::shared_ptr<llm::LlmClient> llm_client_of(PyObject* client);

PyTypeObject* agent_type();
PyTypeObject* agent_config_type();
PyTypeObject* agent_budget_type();
PyTypeObject* llm_proposer_type();
PyTypeObject* agent_report_type();
PyTypeObject* discovery_report_type();
PyTypeObject* discovery_goal_type();

// New report objects owning `report`.
PyObject* agent_report_into_py(ai::AgentReport report);
PyObject* discovery_report_into_py(ai::DiscoveryReport report);

// The tools of a ToolRegistry object (of the class; checked by the caller),
// moved out under an exclusive borrow with the Memory objects whose engine
// shares its memory tools hold (classes.h, memory_engine_share): the
// registry is left empty.
bool take_registry_tools(PyObject* registry, ai::ToolRegistry& out, std::vector<PyRef>& memories);
// A copy of what an argument object holds: TypeError with the note naming
// `name` when it is not of the class. The configuration copy owns a prompt
// map of its own, and adapters of its own over a Python verifier and
// proposal operator.
bool prompt_library_of(PyObject* o, const char* name, ai::PromptLibrary& out);
bool agent_budget_of(PyObject* o, const char* name, ai::AgentBudget& out);
bool agent_config_of(PyObject* o, const char* name, ai::AgentConfig& out);
bool discovery_goal_of(PyObject* o, const char* name, ai::DiscoveryGoal& out);

// The engine's built-in LLM proposal operator with the settings of an
// LlmProposer object (of the class; checked by the caller), copied now;
// nullptr with the borrow error set.
std::shared_ptr<const ai::ProposalOperator> built_in_proposer(PyObject* proposer);

}  // namespace orvanta::python
