// BeliefGraph methods over hypotheses, evidence, reflections and candidates,
// and the queries evidence_for_goal, recall_relevant and top_scored.
#include <string>
#include <vector>

#include "ai/graph/belief_records.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/recall/recall_context.h"
#include "python/agent/agent_dicts.h"
#include "python/agent/agent_records.h"
#include "python/agent/belief_graph_object.h"
#include "python/arg_binder.h"
#include "python/dict_keys.h"
#include "python/errors.h"
#include "python/memory/atom_hit.h"

namespace orvanta::python {

namespace {

// The common ending of the methods that store something: a failure becomes a Python exception, a
// success the new atom's id. It creates Python objects, so it must run after the GIL has been
// taken back.
PyObject* new_id(const Result<std::uint64_t, ai::GraphError>& id) {
  if (!id) return raise(graph_error_to_py(id.error()));
  return graph_id_to_py(*id);
}

// The body of the methods that store one record linked to one atom.
template <class Record, class Add>
PyObject* add_linked(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                     const ArgSpec& spec, bool (*record_of)(PyObject*, const char*, Record&),
                     Add add) {
  // Two slots, so any spec passed in must declare exactly two parameters: the record first, the
  // linked atom's id second.
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  Record record;
  std::uint64_t target = 0;
  // Parameter names are read from the spec, so error messages follow each method's own signature.
  // The record is converted before the id; when both are bad, the record's error is the one
  // reported.
  if (!b || !record_of(a[0], spec.name_at(0), record) ||
      !extract_graph_id(a[1], spec.name_at(1), target)) {
    return nullptr;
  }
  // The record and the id are already C++ values here, so add can run without the GIL. The
  // conversion in new_id happens after graph_without_gil has returned.
  return new_id(
      graph_without_gil(self, [&](BeliefGraphState& s) { return add(s.graph, record, target); }));
}

}  // namespace

// Supplies three things to add_linked: the parameter names, the function that copies the record
// out of its Python object, and the graph call. Evidence and reflections follow the same pattern,
// so a change to binding or error handling belongs in add_linked.
PyObject* graph_add_hypothesis(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  static constexpr const char* kParams[] = {"hypothesis", "refines_goal"};
  static constexpr ArgSpec spec{"add_hypothesis", "BeliefGraph", kParams, 2, {}};
  return add_linked<ai::Hypothesis>(
      self, args, nargs, kw, spec, hypothesis_of,
      [](const ai::BeliefGraph& g, const ai::Hypothesis& h, std::uint64_t goal) {
        return g.add_hypothesis(h, goal);
      });
}

// The second argument is the id of the atom this evidence supports; it is named in the spec so
// that errors say "supports".
PyObject* graph_add_evidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  static constexpr const char* kParams[] = {"evidence", "supports"};
  static constexpr ArgSpec spec{"add_evidence", "BeliefGraph", kParams, 2, {}};
  return add_linked<ai::Evidence>(
      self, args, nargs, kw, spec, evidence_of,
      [](const ai::BeliefGraph& g, const ai::Evidence& e, std::uint64_t supports) {
        return g.add_evidence(e, supports);
      });
}

// The linked atom is passed as "about", the subject of the reflection.
PyObject* graph_add_reflection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  static constexpr const char* kParams[] = {"reflection", "about"};
  static constexpr ArgSpec spec{"add_reflection", "BeliefGraph", kParams, 2, {}};
  return add_linked<ai::Reflection>(
      self, args, nargs, kw, spec, reflection_of,
      [](const ai::BeliefGraph& g, const ai::Reflection& r, std::uint64_t about) {
        return g.add_reflection(r, about);
      });
}

// A non-finite score is refused before anything is stored.
PyObject* graph_add_candidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  static constexpr const char* kParams[] = {"artifact", "score"};
  static constexpr ArgSpec spec{"add_candidate", "BeliefGraph", kParams, 2, {}};
  // Written out instead of using add_linked because the arguments are a text and a number, with no
  // record object and no atom to link to.
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::string artifact;
  double score = 0;
  if (!b || !extract_str(a[0], "artifact", artifact) || !extract_f64(a[1], "score", score)) {
    return nullptr;
  }
  // artifact is a std::string copied from the Python str, so it can be read while other Python
  // threads run.
  return new_id(graph_without_gil(
      self, [&](BeliefGraphState& s) { return s.graph.add_candidate(artifact, score); }));
}

PyObject* graph_evidence_for_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  static constexpr const char* kParams[] = {"goal_id"};
  static constexpr ArgSpec spec{"evidence_for_goal", "BeliefGraph", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::uint64_t goal_id = 0;
  if (!b || !extract_graph_id(a[0], "goal_id", goal_id)) return nullptr;
  // A goal_id that is not a valid id has been refused by now; what remains is the graph's own
  // answer, either entries or an error that is raised below.
  auto found = graph_without_gil(
      self, [&](BeliefGraphState& s) { return s.graph.evidence_for_goal(goal_id); });
  if (!found) return raise(graph_error_to_py(found.error()));
  return evidence_entries_to_list(*found);
}

// The agent's context recall: evidence, fact and reflection atoms only.
PyObject* graph_recall_relevant(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr const char* kParams[] = {"query", "k"};
  static constexpr ArgSpec spec{"recall_relevant", "BeliefGraph", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::string query;
  std::uint64_t k = 0;
  if (!b || !extract_str(a[0], "query", query) || !extract_u64(a[1], "k", k)) return nullptr;
  // The context is fixed to agent_default(), which is what restricts the atom kinds. Python
  // callers choose the query and k but cannot widen the search from here.
  auto hits = graph_without_gil(self, [&](BeliefGraphState& s) {
    return s.graph.recall_relevant(query, k, mem::RecallContext::agent_default());
  });
  if (!hits) return raise(graph_error_to_py(hits.error()));
  // The hits are moved out of the result, so hits must not be used after this line.
  return atom_hits_to_list(std::move(*hits));
}

PyObject* graph_top_scored(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kw) {
  static constexpr const char* kParams[] = {"kinds", "k"};
  static constexpr ArgSpec spec{"top_scored", "BeliefGraph", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  // Copied into C++ strings before the GIL is released, so a caller that changes its list from
  // another thread does not affect the running query.
  std::vector<std::string> kinds;
  std::uint64_t k = 0;
  if (!b || !extract_str_list(a[0], "kinds", kinds) || !extract_u64(a[1], "k", k)) {
    return nullptr;
  }
  auto top = graph_without_gil(
      self, [&](BeliefGraphState& s) { return s.graph.top_scored(kinds, k); });
  if (!top) return raise(graph_error_to_py(top.error()));
  // Builds one (id, text, score) tuple per atom and keeps the order in which the graph returned
  // them.
  return list_of(*top, [](const ai::ScoredAtom& atom) -> PyObject* {
    // Every step runs only if the one before it succeeded, so no further Python object is made
    // while an exception is pending. If the text fails, for example, score becomes null too,
    // nullptr is returned, and PyRef releases the id.
    PyRef id = PyRef::steal(graph_id_to_py(atom.atom_id));
    PyRef text = PyRef::steal(id ? str_object(atom.text) : nullptr);
    PyRef score = PyRef::steal(text ? PyFloat_FromDouble(atom.score) : nullptr);
    // Testing score alone is enough, since it is non-null only when id and text are. PyTuple_Pack
    // takes its own references, so the three PyRefs can drop theirs on return.
    return score ? PyTuple_Pack(3, id.get(), text.get(), score.get()) : nullptr;
  });
}

}  // namespace orvanta::python
