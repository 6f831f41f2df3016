// The Agent class (one engine agent over one memory region, driven from
// Python with the GIL released) and the two read-only reports its runs
// return, AgentReport and DiscoveryReport.
#include <memory>
#include <optional>
#include <string>

#include "ai/agent/agent.h"
#include "ai/discovery/discovery_search.h"
#include "mem/engine.h"
#include "python/agent/agent_classes.h"
#include "python/agent/agent_errors.h"
#include "python/agent/python_adapters.h"
#include "python/arg_binder.h"
#include "python/dict_keys.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

// ---- AgentReport ----

struct AgentReportPayload {
  ai::AgentReport report;
};

template <class Read>
PyObject* read_agent_report(PyObject* self, Read read) {
  return read_record<AgentReportPayload>(
      self, [&](const AgentReportPayload& p) { return read(p.report); });
}

PyObject* optional_u64(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

PyObject* optional_text(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return str_of(*v);
}

PyObject* optional_name(std::optional<std::string_view> name) {
  if (!name) Py_RETURN_NONE;
  return str_of(*name);
}

PyObject* report_goal_id(PyObject* self) {
  return read_agent_report(self, [](const ai::AgentReport& r) { return optional_u64(r.goal); });
}
PyObject* report_final_answer(PyObject* self) {
  return read_agent_report(self,
                           [](const ai::AgentReport& r) { return optional_text(r.final_answer); });
}
PyObject* report_tasks_done(PyObject* self) {
  return read_agent_report(
      self, [](const ai::AgentReport& r) { return PyLong_FromUnsignedLongLong(r.tasks_done); });
}
PyObject* report_terminated_by(PyObject* self) {
  return read_agent_report(self, [](const ai::AgentReport& r) { return str_of(r.terminated_by()); });
}
PyObject* report_budget_exceeded(PyObject* self) {
  return read_agent_report(
      self, [](const ai::AgentReport& r) { return optional_name(r.budget_exceeded()); });
}
PyObject* report_chain_valid(PyObject* self) {
  return read_agent_report(self, [](const ai::AgentReport& r) { return PyBool_FromLong(r.chain_valid); });
}

PyObject* report_repr(PyObject* self) {
  return read_agent_report(self, [](const ai::AgentReport& r) {
    const std::string text = "AgentReport(terminated_by=" + std::string(r.terminated_by()) +
                             ", tasks_done=" + std::to_string(r.tasks_done) +
                             ", chain_valid=" + bool_text(r.chain_valid) + ")";
    return str_of(text);
  });
}

PyGetSetDef agent_report_properties[] = {
    {"goal_id", &getter_entry<report_goal_id>, nullptr,
     "The atom id of the goal the run created, or None.", nullptr},
    {"final_answer", &getter_entry<report_final_answer>, nullptr,
     "The goal's last \"answer\" evidence, or None.", nullptr},
    {"tasks_done", &getter_entry<report_tasks_done>, nullptr,
     "Task atoms of the region whose status is done.", nullptr},
    {"terminated_by", &getter_entry<report_terminated_by>, nullptr,
     "The completion, drift, cap, unavailable-usage or invalid-cost-limit status.", nullptr},
    {"budget_exceeded", &getter_entry<report_budget_exceeded>, nullptr,
     "The cap that fired if `terminated_by == budget_exceeded`, else `None`.", nullptr},
    {"chain_valid", &getter_entry<report_chain_valid>, nullptr,
     "Whether the region's audit chain verified after the run.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassRecord agent_report_record{
    "builtins.AgentReport",
    "The outcome of `Agent.run`.",
    nullptr,
    agent_report_properties,
    nullptr,
    &repr_entry<report_repr>,
    nullptr,
    &dealloc_instance<AgentReportPayload>,
    static_cast<int>(sizeof(Instance<AgentReportPayload>)),
};

PyTypeObject* g_agent_report_type = nullptr;

// ---- DiscoveryReport ----

struct DiscoveryReportPayload {
  ai::DiscoveryReport report;
};

template <class Read>
PyObject* read_discovery(PyObject* self, Read read) {
  return read_record<DiscoveryReportPayload>(
      self, [&](const DiscoveryReportPayload& p) { return read(p.report); });
}

using DR = ai::DiscoveryReport;

PyObject* discovery_verified(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return optional_u64(r.verified); });
}
PyObject* discovery_minted(PyObject* self) {
  return read_discovery(self, [](const DR& r) {
    return list_of(r.minted, [](std::uint64_t id) { return PyLong_FromUnsignedLongLong(id); });
  });
}
PyObject* discovery_sample_reject_reason(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return optional_text(r.sample_reject_reason); });
}
PyObject* discovery_best_artifact(PyObject* self) {
  return read_discovery(self, [](const DR& r) -> PyObject* {
    if (!r.best_artifact) Py_RETURN_NONE;
    return json_to_py(*r.best_artifact);
  });
}
PyObject* discovery_best_score(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyFloat_FromDouble(r.best_score); });
}
PyObject* discovery_best_valid_score(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyFloat_FromDouble(r.best_valid_score); });
}
PyObject* discovery_proposals(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyLong_FromUnsignedLong(r.proposals); });
}
PyObject* discovery_checker_calls(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyLong_FromUnsignedLong(r.checker_calls); });
}
PyObject* discovery_valid_candidates(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyLong_FromUnsignedLong(r.valid_candidates); });
}
PyObject* discovery_barren_rounds(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyLong_FromUnsignedLong(r.barren_rounds); });
}
PyObject* discovery_cross_check_failures(PyObject* self) {
  return read_discovery(self,
                        [](const DR& r) { return PyLong_FromUnsignedLong(r.cross_check_failures); });
}
PyObject* discovery_terminated_by(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return str_of(r.terminated_by()); });
}
PyObject* discovery_budget_exceeded(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return optional_name(r.budget_exceeded()); });
}
PyObject* discovery_chain_valid(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyBool_FromLong(r.chain_valid); });
}

PyGetSetDef discovery_report_properties[] = {
    {"verified", &getter_entry<discovery_verified>, nullptr,
     "The best minted artifact's atom id, or None.", nullptr},
    {"minted", &getter_entry<discovery_minted>, nullptr,
     "Atom ids of the artifacts minted, in minting order (a new list each read).", nullptr},
    {"sample_reject_reason", &getter_entry<discovery_sample_reject_reason>, nullptr,
     "The reason given for the first rejected candidate, or None.", nullptr},
    {"best_artifact", &getter_entry<discovery_best_artifact>, nullptr,
     "The artifact of `best_score`, or None.", nullptr},
    {"best_score", &getter_entry<discovery_best_score>, nullptr,
     "The highest score seen; -inf when nothing was scored.", nullptr},
    {"best_valid_score", &getter_entry<discovery_best_valid_score>, nullptr,
     "The highest score of a valid candidate; 0.0 when there was none.", nullptr},
    {"proposals", &getter_entry<discovery_proposals>, nullptr, "Proposals made.", nullptr},
    {"checker_calls", &getter_entry<discovery_checker_calls>, nullptr, "Verifier calls made.",
     nullptr},
    {"valid_candidates", &getter_entry<discovery_valid_candidates>, nullptr,
     "Candidates whose score was accepted as valid.", nullptr},
    {"barren_rounds", &getter_entry<discovery_barren_rounds>, nullptr,
     "Rounds in which the proposal operator yielded nothing.", nullptr},
    {"cross_check_failures", &getter_entry<discovery_cross_check_failures>, nullptr,
     "Verified candidates that failed the cross-check.", nullptr},
    {"terminated_by", &getter_entry<discovery_terminated_by>, nullptr, "How the search ended.",
     nullptr},
    {"budget_exceeded", &getter_entry<discovery_budget_exceeded>, nullptr,
     "The cap that fired if `terminated_by == budget_exceeded`, else `None`.", nullptr},
    {"chain_valid", &getter_entry<discovery_chain_valid>, nullptr,
     "Whether the region's audit chain verified at the end.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassRecord discovery_report_record{
    "builtins.DiscoveryReport",
    "The outcome of `Agent.run_discovery`.",
    nullptr,
    discovery_report_properties,
    nullptr,
    nullptr,
    nullptr,
    &dealloc_instance<DiscoveryReportPayload>,
    static_cast<int>(sizeof(Instance<DiscoveryReportPayload>)),
};

PyTypeObject* g_discovery_report_type = nullptr;

// ---- Agent ----

// Fixed at construction; runs share the engine agent (each has its own run
// record), so calls only ever take shared borrows.
struct AgentPayload {
  std::shared_ptr<ai::Agent> agent;
  std::shared_ptr<mem::Memory> memory;  // for graph()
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
  std::shared_ptr<mem::Memory> memory = memory_engine_of(a[0]);
  std::shared_ptr<llm::LlmClient> client = client_for(a[2]);
  if (!client) return nullptr;
  // The first change to an argument, after every check that can fail.
  ai::ToolRegistry tools;
  if (!is_absent(a[3]) && !take_registry_tools(a[3], tools)) return nullptr;
  auto agent = std::make_shared<ai::Agent>(memory, region, std::move(client), std::move(tools),
                                           budget, std::move(config));
  return create_instance(type, AgentPayload{std::move(agent), std::move(memory), std::move(region)});
}

// A shared reference to the engine agent, taken under a shared borrow.
std::shared_ptr<ai::Agent> agent_of(PyObject* self) {
  auto* inst = instance_of<AgentPayload>(self);
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  return inst->payload.agent;
}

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
    GilReleased released;
    outcome.emplace(agent->run(std::move(prompt)));
  }
  if (!*outcome) return raise_agent_error(outcome->error());
  return create_instance(agent_report_type(), AgentReportPayload{std::move(**outcome)});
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
    GilReleased released;
    outcome.emplace(agent->run_discovery(std::move(goal)));
  }
  if (!*outcome) return raise_agent_error(outcome->error());
  return create_instance(discovery_report_type(), DiscoveryReportPayload{std::move(**outcome)});
}

// A new view over the agent's region; runs and the view share the region's
// atoms, not the object.
PyObject* agent_graph(PyObject* self) {
  auto* inst = instance_of<AgentPayload>(self);
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  return belief_graph_into_py(inst->payload.memory, inst->payload.region);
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
    &dealloc_instance<AgentPayload>,
    static_cast<int>(sizeof(Instance<AgentPayload>)),
};

PyTypeObject* g_agent_type = nullptr;

}  // namespace

PyTypeObject* agent_type() { return class_type(agent_record, g_agent_type); }
PyTypeObject* agent_report_type() {
  return class_type(agent_report_record, g_agent_report_type);
}
PyTypeObject* discovery_report_type() {
  return class_type(discovery_report_record, g_discovery_report_type);
}

}  // namespace orvanta::python
