/*
 * Turns the engine's agent structs into fresh Python dicts, tuples and lists, so Python code
 * receives copies and cannot reach engine state through them. Larger dicts are composed from
 * smaller ones: the proposal context and the verifier request both embed the goal dict, and the
 * context also lists elite dicts. A failure at any depth comes back as nullptr and stops the
 * enclosing chain, while PyRef owners release what was already built.
 */
#include "python/agent/agent_dicts.h"

#include "ai/agent/verifier.h"
#include "ai/discovery/proposal_operator.h"
#include "ai/graph/belief_records.h"
#include "python/agent/llm_dicts.h"
#include "python/call_frame.h"
#include "python/database/value_conversion.h"
#include "python/dict_keys.h"

namespace orvanta::python {

namespace {

// A list of pairs, each made a 2-tuple by `first` and `second`.
template <class A, class B, class First, class Second>
PyObject* pair_list(const std::vector<std::pair<A, B>>& pairs, First first, Second second) {
  // The second converter is skipped when the first fails, so no further object is made with an
  // exception pending; testing `b` therefore covers both. PyTuple_Pack takes references of its
  // own, and the two PyRefs drop theirs on return.
  return list_of(pairs, [&](const std::pair<A, B>& pair) -> PyObject* {
    PyRef a = PyRef::steal(first(pair.first));
    PyRef b = PyRef::steal(a ? second(pair.second) : nullptr);
    return b ? PyTuple_Pack(2, a.get(), b.get()) : nullptr;
  });
}

}  // namespace

// The && chain runs left to right and ends at the first failure, with the null test of the dict in
// front. Its order is also the key order Python sees. On failure `dict` frees the partial result;
// on success release hands it to the caller.
PyObject* goal_to_dict(const ai::Goal& goal) {
  PyRef dict = PyRef::steal(PyDict_New());
  PyObject* d = dict.get();
  const bool filled =
      d != nullptr && dict_put(d, DictKey::Prompt, str_object(goal.prompt)) &&
      dict_put(d, DictKey::AcceptanceCriteria, list_of(goal.acceptance_criteria, str_object)) &&
      dict_put(d, DictKey::Constraints, list_of(goal.constraints, str_object)) &&
      dict_put(d, DictKey::Target, goal.target ? str_object(*goal.target) : Py_NewRef(Py_None));
  return filled ? dict.release() : nullptr;
}

PyObject* elite_to_dict(const ai::Elite& elite) {
  PyRef dict = PyRef::steal(PyDict_New());
  PyObject* d = dict.get();
  const bool filled = d != nullptr &&
                      dict_put(d, DictKey::Atom, PyLong_FromUnsignedLongLong(elite.atom)) &&
                      dict_put(d, DictKey::Artifact, json_to_py(elite.artifact)) &&
                      dict_put(d, DictKey::Score, PyFloat_FromDouble(elite.score));
  return filled ? dict.release() : nullptr;
}

PyObject* proposal_context_to_dict(const ai::ProposalContext& context) {
  PyRef dict = PyRef::steal(PyDict_New());
  PyObject* d = dict.get();
  const bool filled = d != nullptr && dict_put(d, DictKey::Goal, goal_to_dict(context.goal)) &&
                      dict_put(d, DictKey::Elites, list_of(context.elites, elite_to_dict)) &&
                      dict_put(d, DictKey::System, str_object(context.system));
  return filled ? dict.release() : nullptr;
}

PyObject* trace_event_to_dict(const ai::VerifierRequest& request) {
  // Same scheme as pair_list, written out because an evidence item is a struct and not a
  // std::pair: `text` is non-null only if `kind` was built too.
  auto evidence_tuple = [](const ai::EvidenceItem& item) -> PyObject* {
    PyRef kind = PyRef::steal(str_object(item.kind));
    PyRef text = PyRef::steal(kind ? str_object(item.text) : nullptr);
    return text ? PyTuple_Pack(2, kind.get(), text.get()) : nullptr;
  };
  PyRef dict = PyRef::steal(PyDict_New());
  PyObject* d = dict.get();
  const bool filled =
      d != nullptr &&
      dict_put(d, DictKey::Kind, str_object(ai::verifier_request_kind_name(request.kind))) &&
      dict_put(d, DictKey::Goal, goal_to_dict(request.goal)) &&
      dict_put(d, DictKey::ToolCalls, tool_calls_to_list(request.tool_calls)) &&
      dict_put(d, DictKey::Evidence, list_of(request.evidence, evidence_tuple));
  return filled ? dict.release() : nullptr;
}

PyObject* evidence_entries_to_list(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  return pair_list(entries, str_object, str_object);
}

// The index becomes a Python int, so the pair {3, "late"} arrives as (3, "late"). An empty vector
// gives an empty list.
PyObject* breaches_to_list(const std::vector<std::pair<std::uint64_t, std::string>>& breaches) {
  return pair_list(breaches, PyLong_FromUnsignedLongLong, str_object);
}

}  // namespace orvanta::python
