// AgentReport and DiscoveryReport: the read-only outcomes of Agent.run and
// Agent.run_discovery, owning copies of everything the run produced.
#include <optional>
#include <string>

#include "ai/agent/agent_run.h"
#include "ai/discovery/discovery_search.h"
#include "python/agent/agent_classes.h"
#include "python/class_builder.h"
#include "python/database/value_conversion.h"
#include "python/dict_keys.h"
#include "python/entries.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

// The value held inside a Python AgentReport instance. agent_report_into_py moves a finished
// report in, the getters read it through const access, and dealloc_instance ends its life with the
// Python object. The class record's dealloc and size must name this same type, since both are
// derived from Instance<AgentReportPayload>.
struct AgentReportPayload {
  ai::AgentReport report;
};

// Unwraps the payload so that a getter's lambda sees the ai::AgentReport itself. Whatever the
// lambda returns goes back to Python as the attribute's value, so it must be a new reference, or
// nullptr with a Python error set.
template <class Read>
PyObject* read_agent_report(PyObject* self, Read read) {
  return read_record<AgentReportPayload>(
      self, [&](const AgentReportPayload& p) { return read(p.report); });
}

// Presence decides, not the value: an empty optional gives None, while a stored id of 0 gives the
// int 0. The conversion is unsigned, so ids of 2^63 and above stay positive.
PyObject* optional_u64(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// A present but empty string still goes to str_of, so "no text" and "text of length zero" remain
// different results.
PyObject* optional_text(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return str_of(*v);
}

// Takes a view because the name is owned elsewhere. The view is used up before the function
// returns, so its characters need to live no longer than the call.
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
// Asks the report for its status on every read instead of reading a data member. The repr below
// makes the same call, so the two agree.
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

// Builds a one-line summary and leaves out the goal and the answer. With three tasks done after a
// cap fired, it starts "AgentReport(terminated_by=budget_exceeded, tasks_done=3, ".
PyObject* report_repr(PyObject* self) {
  return read_agent_report(self, [](const ai::AgentReport& r) {
    // The explicit std::string makes every + in this expression a std::string concatenation,
    // whichever text type terminated_by() returns.
    const std::string text = "AgentReport(terminated_by=" + std::string(r.terminated_by()) +
                             ", tasks_done=" + std::to_string(r.tasks_done) +
                             ", chain_valid=" + bool_text(r.chain_valid) + ")";
    return str_of(text);
  });
}

// The null third column is the setter, which makes the attributes read-only: assigning to one
// raises AttributeError. CPython walks the table until it meets a null name, so the all-null row
// must stay last.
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

// The fields are positional, so their order matters. The null after the properties is the
// constructor slot, which SelfModel's record fills with a new_entry; here reports are created from
// C++ through agent_report_into_py.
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

// The type pointer that belongs to agent_report_record. It starts null and must be passed to
// class_type together with that record, not with another class's.
PyTypeObject* g_agent_report_type = nullptr;

// ---- DiscoveryReport ----

struct DiscoveryReportPayload {
  // Owned by the Python object, so the attributes stay readable after the search that produced the
  // report has gone.
  ai::DiscoveryReport report;
};

// The counterpart of read_agent_report for discovery reports. The payload type named here must be
// the one the instance was created with, because it decides how the object's storage is read.
template <class Read>
PyObject* read_discovery(PyObject* self, Read read) {
  return read_record<DiscoveryReportPayload>(
      self, [&](const DiscoveryReportPayload& p) { return read(p.report); });
}

using DR = ai::DiscoveryReport;

PyObject* discovery_verified(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return optional_u64(r.verified); });
}
// Converts the stored ids one by one into a fresh list, so a caller that sorts or empties the list
// leaves the report as it was.
PyObject* discovery_minted(PyObject* self) {
  return read_discovery(self, [](const DR& r) {
    return list_of(r.minted, [](std::uint64_t id) { return PyLong_FromUnsignedLongLong(id); });
  });
}
PyObject* discovery_sample_reject_reason(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return optional_text(r.sample_reject_reason); });
}
// The artifact is kept as JSON and converted to Python objects on every read. Code that needs it
// repeatedly should hold on to the result; two reads do the conversion twice.
PyObject* discovery_best_artifact(PyObject* self) {
  return read_discovery(self, [](const DR& r) -> PyObject* {
    if (!r.best_artifact) Py_RETURN_NONE;
    return json_to_py(*r.best_artifact);
  });
}
// Passes the double through unchanged, infinities included, so a run that scored nothing shows
// -inf as an ordinary Python float and comparisons with real scores still work.
PyObject* discovery_best_score(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyFloat_FromDouble(r.best_score); });
}
// Uses 0.0 where best_score uses -inf, so 0.0 alone does not prove that a valid candidate existed.
// Reading valid_candidates as well separates the two cases.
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
// A cap name is present just when a cap ended the search; other endings give None, and
// terminated_by then tells which one it was.
PyObject* discovery_budget_exceeded(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return optional_name(r.budget_exceeded()); });
}
PyObject* discovery_chain_valid(PyObject* self) {
  return read_discovery(self, [](const DR& r) { return PyBool_FromLong(r.chain_valid); });
}

// Same layout as the agent table: null setters, and a closing all-null row that must remain last
// when attributes are added.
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

// Both the constructor and the repr slot are null here, so printing a DiscoveryReport gives no
// summary of its fields, unlike AgentReport.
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

}  // namespace

// Pairs the record with its own type pointer. agent_report_into_py fetches the type here, not from
// the global, which may still be null.
PyTypeObject* agent_report_type() {
  return class_type(agent_report_record, g_agent_report_type);
}
PyTypeObject* discovery_report_type() {
  return class_type(discovery_report_record, g_discovery_report_type);
}

// Takes the report by value and moves it twice, into the payload and then into the instance. A
// caller that hands over a temporary or a moved report pays for no deep copy of its strings.
PyObject* agent_report_into_py(ai::AgentReport report) {
  return create_instance(agent_report_type(), AgentReportPayload{std::move(report)});
}

// Ownership passes to the Python object in the same way, including the minted ids and the best
// artifact.
PyObject* discovery_report_into_py(ai::DiscoveryReport report) {
  return create_instance(discovery_report_type(), DiscoveryReportPayload{std::move(report)});
}

}  // namespace orvanta::python
