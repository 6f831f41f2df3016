// The Agent class: one engine agent over one memory region, driven from
// Python with the GIL released.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/agent/agent.h"
#include "ai/discovery/discovery_search.h"
#include "ai/graph/belief_graph.h"
#include "mem/engine.h"
#include "python/agent/agent_classes.h"
#include "python/agent/agent_errors.h"
#include "python/agent/python_adapters.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/fork_refusal.h"
#include "python/signal_watch.h"

namespace orvanta::python {

namespace {

// Fixed at construction; runs share the engine agent (each has its own run
// record), so calls only ever take shared borrows. The engine agent holds
// shares of the engines of `memory` and `tool_memories` (the Memory objects
// of its memory tools), which this object holds and reports for them; it
// goes first.
struct AgentPayload {
  PyRef memory;
  std::vector<PyRef> tool_memories;
  std::shared_ptr<ai::Agent> agent;
  std::string region;
};

// The engine client for `llm`: an LLMClient's own, or the object wrapped
// with the model id read now. nullptr with the exception set.
std::shared_ptr<llm::LlmClient> client_for(PyObject* llm) {
  if (PyObject_TypeCheck(llm, llm_client_type())) return llm_client_of(llm);
  PyRef id = PyRef::steal(PyObject_GetAttrString(llm, "model_id"));
  std::string model_id;
  if (!id || !str_value(id.get(), model_id)) return nullptr;
  return py_llm_client(llm, std::move(model_id));
}

PyObject* agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"memory", "region", "llm"};
  static constexpr KeywordOnly kw[] = {{"tools", false}, {"budget", false}, {"config", false}};
  static constexpr ArgSpec spec{"__new__", "Agent", kParams, 3, kw};
  PyObject* a[6];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  std::string region;
  ai::AgentBudget budget;
  ai::AgentConfig config;
  if (!check_instance(a[0], memory_type(), "Memory", "memory") ||
      !extract_str(a[1], "region", region) ||
      (!is_absent(a[3]) && !check_instance(a[3], tool_registry_type(), "ToolRegistry", "tools")) ||
      (!is_absent(a[4]) && !agent_budget_of(a[4], "budget", budget)) ||
      (!is_absent(a[5]) && !agent_config_of(a[5], "config", config))) {
    return nullptr;
  }
  std::shared_ptr<mem::Memory> memory = memory_engine_share(a[0]);
  if (!memory) return nullptr;
  std::shared_ptr<llm::LlmClient> client = client_for(a[2]);
  if (!client) return nullptr;
  // The first change to an argument, after every check that can fail.
  ai::ToolRegistry tools;
  std::vector<PyRef> tool_memories;
  if (!is_absent(a[3]) && !take_registry_tools(a[3], tools, tool_memories)) return nullptr;
  auto agent = std::make_shared<ai::Agent>(std::move(memory), region, std::move(client),
                                           std::move(tools), budget, std::move(config));
  return create_instance(type, AgentPayload{PyRef::borrow(a[0]), std::move(tool_memories),
                                            std::move(agent), std::move(region)});
}

// A shared reference to the engine agent, taken under a shared borrow.
std::shared_ptr<ai::Agent> agent_of(PyObject* self) {
  auto* inst = instance_of<AgentPayload>(self);
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  // Only a finaliser of an object in the agent's own cycle can see it cleared.
  if (!inst->payload.agent) {
    raise(programming_error("the agent was cleared by the garbage collector"));
    return nullptr;
  }
  if (refused_in_fork(inst->payload.agent->graph().memory().core())) return nullptr;
  return inst->payload.agent;
}

// The Python model and tools the engine agent holds lead back to the Agent
// when one of them keeps a reference to it: the collector sees them through
// the agent, which owns them alone. A run in progress keeps its Agent alive
// (the call holds it), so the engine agent is never cleared under a run.
int agent_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const AgentPayload& p = instance_of<AgentPayload>(self)->payload;
  Py_VISIT(p.memory.get());
  for (const PyRef& memory : p.tool_memories) Py_VISIT(memory.get());
  if (!p.agent) return 0;
  return visit_held_objects_of(*p.agent, visit, arg);
}

// The engine agent (with its shares of the engines) goes before the Memory
// objects it was counted for.
int agent_clear(PyObject* self) {
  AgentPayload& p = instance_of<AgentPayload>(self)->payload;
  std::shared_ptr<ai::Agent> dropped = std::move(p.agent);
  PyRef memory = std::move(p.memory);
  std::vector<PyRef> tool_memories = std::move(p.tool_memories);
  // Dropped inside a frame, so the references the adapters release go at once.
  destruction_guard([&] {
    dropped.reset();
    tool_memories.clear();
    memory = PyRef();
  });
  return 0;
}

constexpr GcSlots agent_gc{&agent_traverse, &agent_clear};

PyObject* agent_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"prompt"};
  static constexpr ArgSpec spec{"run", "Agent", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string prompt;
  if (!extract_str(a[0], "prompt", prompt)) return nullptr;
  std::shared_ptr<ai::Agent> agent = agent_of(self);
  if (!agent) return nullptr;
  std::optional<Result<ai::AgentReport, ai::AgentRuntimeError>> outcome;
  {
    const SignalWatch watch(&agent->graph().memory().core(), CallKind::AgentRun);
    run_without_gil([&] { outcome.emplace(agent->run(std::move(prompt))); });
  }
  if (!*outcome) return raise_agent_error(outcome->error());
  return agent_report_into_py(std::move(**outcome));
}

PyObject* agent_run_discovery(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  static constexpr const char* kParams[] = {"goal"};
  static constexpr ArgSpec spec{"run_discovery", "Agent", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  ai::DiscoveryGoal goal;
  if (!discovery_goal_of(a[0], "goal", goal)) return nullptr;
  std::shared_ptr<ai::Agent> agent = agent_of(self);
  if (!agent) return nullptr;
  std::optional<Result<ai::DiscoveryReport, ai::AgentRuntimeError>> outcome;
  {
    const SignalWatch watch(&agent->graph().memory().core(), CallKind::AgentRun);
    run_without_gil([&] { outcome.emplace(agent->run_discovery(std::move(goal))); });
  }
  if (!*outcome) return raise_agent_error(outcome->error());
  return discovery_report_into_py(std::move(**outcome));
}

// A new view over the agent's region; runs and the view share the region's
// atoms, not the object.
PyObject* agent_graph(PyObject* self) {
  auto* inst = instance_of<AgentPayload>(self);
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  if (!inst->payload.memory) {
    raise(programming_error("the agent was cleared by the garbage collector"));
    return nullptr;
  }
  return belief_graph_into_py(inst->payload.memory.get(), inst->payload.region);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef agent_methods[] = {
    {"run", fast_method<agent_run>(), kFast,
     "run($self, prompt)\n--\n\nRun the cognition loop on `prompt` to a terminal state and "
     "return an\n`AgentReport`. The GIL is released during the run; a Python LLM, tool or\n"
     "verifier re-acquires it when invoked."},
    {"run_discovery", fast_method<agent_run_discovery>(), kFast,
     "run_discovery($self, goal)\n--\n\nRun the verifier-gated discovery search for a "
     "`DiscoveryGoal` and return a\n`DiscoveryReport`. Needs a proposal operator and an attested "
     "verifier in the\nagent's configuration; the verifier is the sole authority that gates "
     "minting.\nThe GIL is released during the search."},
    {"graph", noargs_method<agent_graph>(), METH_NOARGS,
     "graph($self)\n--\n\nA read/write view of the agent's belief graph, to inspect goals, "
     "tasks and\nthe audit chain after a run."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassRecord agent_record{
    "builtins.Agent",
    "Agent(memory, region, llm, *, tools=None, budget=None, config=None)\n--\n\nA single-agent "
    "cognition runtime over one memory region.",
    agent_methods,
    nullptr,
    &new_entry<agent_new>,
    nullptr,
    nullptr,
    &dealloc_gc_instance<AgentPayload>,
    static_cast<int>(sizeof(Instance<AgentPayload>)),
};

PyTypeObject* g_agent_type = nullptr;

}  // namespace

PyTypeObject* agent_type() { return class_type(agent_record, g_agent_type, &agent_gc); }
}  // namespace orvanta::python
