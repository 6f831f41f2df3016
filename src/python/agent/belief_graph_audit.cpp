// BeliefGraph methods over the audit chain and the self-model chain.
#include <optional>

#include "ai/graph/coinstantiation_check.h"
#include "ai/graph/graph_ids.h"
#include "ai/graph/self_model_chain.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "python/agent/agent_records.h"
#include "python/agent/belief_graph_object.h"
#include "python/arg_binder.h"
#include "python/errors.h"

namespace orvanta::python {

namespace {

// Maps an empty optional to None and passes a present id to graph_id_to_py, an id of 0 included.
PyObject* optional_id(std::optional<std::uint64_t> id) {
  return id ? graph_id_to_py(*id) : Py_NewRef(Py_None);
}

// The current version's record: none without a version, or when the head
// atom is gone.
Result<std::optional<ai::SelfModel>, ai::GraphError> current_self_model(ai::BeliefGraph& graph) {
  // ORV_TRY leaves the function with the error when the call fails, so a failed lookup never looks
  // like "no version".
  const std::optional<std::uint64_t> head = ORV_TRY(graph.current_self_model());
  if (!head) return std::optional<ai::SelfModel>();
  // A second read, separate from the head lookup, so the atom may be missing although its id was
  // found; that case becomes an empty result.
  const std::optional<mem::UnsealedAtom> atom =
      ORV_TRY(graph.memory().fetch_one(graph.region(), ai::engine_id(*head)));
  if (!atom) return std::optional<ai::SelfModel>();
  // A payload that cannot be parsed is an error, unlike a missing atom. Callers thus see None for
  // absence and an exception for bad content.
  return std::optional<ai::SelfModel>(ORV_TRY(ai::self_model_from_payload(atom->payload)));
}

// set_self_model and supersede_self_model: one SelfModel argument, the new
// version's id.
template <class Write>
PyObject* write_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                           const char* function, Write write) {
  // The parameter list is shared by both callers and can be static, but the spec holds the
  // caller's function name and is therefore built on every call.
  static constexpr const char* kParams[] = {"self_model"};
  const ArgSpec spec{function, "BeliefGraph", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // Taken before the argument is converted and kept until return, so it spans the stretch that
  // runs without the GIL. Its failure is tested together with the conversion below.
  Borrow b = graph_borrow(self);
  ai::SelfModel model;
  if (!b || !self_model_of(a[0], "self_model", model)) return nullptr;
  // The lambda touches only the graph and the local copy of the model, no Python object, because
  // the GIL is released while it runs. Capturing by reference works since the call finishes before
  // model goes out of scope.
  auto id = graph_without_gil(self, [&](BeliefGraphState& s) { return write(s.graph, model); });
  // The Python exception is created only here, once the GIL is held again; until then the failure
  // travels as a plain C++ result.
  if (!id) return raise(graph_error_to_py(id.error()));
  return graph_id_to_py(*id);
}

}  // namespace

// The object's check is copied; the stamped copy goes to the chain.
PyObject* graph_record_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  static constexpr const char* kParams[] = {"check", "action_atom"};
  static constexpr ArgSpec spec{"record_check", "BeliefGraph", kParams, 2, {}};
  // a[0] is the check object and a[1] the id of the atom it judges, in the order of kParams.
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  ai::CoInstantiationCheck check;
  std::uint64_t action = 0;
  if (!b || !check_of(a[0], "check", check) || !extract_graph_id(a[1], "action_atom", action)) {
    return nullptr;
  }
  // The check is moved from inside the lambda, which is therefore good for one run: a second would
  // send an emptied check to the chain.
  auto id = graph_without_gil(
      self, [&](BeliefGraphState& s) { return s.graph.record_check(std::move(check), action); });
  if (!id) return raise(graph_error_to_py(id.error()));
  return graph_id_to_py(*id);
}

// The first callable runs on the graph state, the second turns its result into a Python object.
// Inconsistencies in the chain come back inside the report, so callers must look at valid and not
// rely on an exception.
PyObject* graph_verify_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  return graph_call_without_arguments(
      self, args, nargs, kw, "verify_chain",
      [](BeliefGraphState& s) { return s.graph.verify_chain(); }, chain_report_into_py);
}

PyObject* graph_has_provenance(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  static constexpr const char* kParams[] = {"action_atom", "goal_ref"};
  static constexpr ArgSpec spec{"has_provenance", "BeliefGraph", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::uint64_t action = 0;
  std::uint64_t goal = 0;
  if (!b || !extract_graph_id(a[0], "action_atom", action) ||
      !extract_graph_id(a[1], "goal_ref", goal)) {
    return nullptr;
  }
  auto found = graph_without_gil(
      self, [&](BeliefGraphState& s) { return s.graph.has_provenance(action, goal); });
  // The result has two layers: !found means the query failed, *found is the answer. Testing only
  // one of them would mix up "no provenance" with an error.
  if (!found) return raise(graph_error_to_py(found.error()));
  return PyBool_FromLong(*found);
}

// Shares its whole body with supersede_self_model; the two differ in the graph method called and
// in the name used for argument errors.
PyObject* graph_set_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  return write_self_model(self, args, nargs, kw, "set_self_model",
                          [](ai::BeliefGraph& g, const ai::SelfModel& m) {
                            return g.set_self_model(m);
                          });
}

PyObject* graph_supersede_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kw) {
  return write_self_model(self, args, nargs, kw, "supersede_self_model",
                          [](ai::BeliefGraph& g, const ai::SelfModel& m) {
                            return g.supersede_self_model(m);
                          });
}

// Returns the decoded model, or None both when no version exists and when the head atom can no
// longer be fetched.
PyObject* graph_current_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  return graph_call_without_arguments(
      self, args, nargs, kw, "current_self_model",
      [](BeliefGraphState& s) { return current_self_model(s.graph); },
      [](std::optional<ai::SelfModel> model) {
        return model ? self_model_into_py(std::move(*model)) : Py_NewRef(Py_None);
      });
}

// Stops at the head id and does not fetch the atom, so it can return an id in the case where
// current_self_model gives None.
PyObject* graph_current_self_model_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kw) {
  return graph_call_without_arguments(
      self, args, nargs, kw, "current_self_model_id",
      [](BeliefGraphState& s) { return s.graph.current_self_model(); }, optional_id);
}

// The value found by a successful verification is dropped: success is None and failure is an
// exception, in contrast to verify_chain, which returns a report.
PyObject* graph_verify_self_model_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kw) {
  return graph_call_without_arguments(
      self, args, nargs, kw, "verify_self_model_chain",
      [](BeliefGraphState& s) { return s.graph.verify_self_model_chain(); },
      [](std::optional<std::uint64_t>) { return Py_NewRef(Py_None); });
}

// The checks arrive as a vector and become independent Python objects in the same order.
PyObject* graph_export_audit_trail(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  return graph_call_without_arguments(
      self, args, nargs, kw, "export_audit_trail",
      [](BeliefGraphState& s) { return s.graph.export_audit_trail(); },
      [](std::vector<ai::CoInstantiationCheck> checks) { return checks_to_list(checks); });
}

}  // namespace orvanta::python
