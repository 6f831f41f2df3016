#include "python/agent/agent_dicts.h"

#include "ai/graph/belief_records.h"
#include "python/call_frame.h"
#include "python/dict_keys.h"

namespace orvanta::python {

namespace {

// A list of pairs, each made a 2-tuple by `first` and `second`.
// A list of pairs, each made a 2-tuple by `first` and `second`.
template <class A, class B, class First, class Second>
PyObject* pair_list(const std::vector<std::pair<A, B>>& pairs, First first, Second second) {
  return list_of(pairs, [&](const std::pair<A, B>& pair) -> PyObject* {
    PyRef a = PyRef::steal(first(pair.first));
    PyRef b = PyRef::steal(a ? second(pair.second) : nullptr);
    return b ? PyTuple_Pack(2, a.get(), b.get()) : nullptr;
  });
}

}  // namespace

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

PyObject* evidence_entries_to_list(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  return pair_list(entries, str_object, str_object);
}

PyObject* breaches_to_list(const std::vector<std::pair<std::uint64_t, std::string>>& breaches) {
  return pair_list(breaches, PyLong_FromUnsignedLongLong, str_object);
}

}  // namespace orvanta::python
