// The BeliefGraph class: a Python view of an agent's belief graph over one
// memory region. The object is built in belief_graph_object.cpp; its methods
// live by group in belief_graph_goals.cpp (goals and tasks),
// belief_graph_beliefs.cpp (hypotheses, evidence, reflections, candidates and
// queries), belief_graph_audit.cpp (audit chain and self-model),
// belief_graph_traces.cpp (model-call traces and eviction) and
// belief_graph_verified.cpp (verified artifacts).
//
// Layer: python. Every method converts its arguments with the GIL held,
// releases the GIL for the engine work (which may wait for the memory
// engine's key-lifecycle and write locks, or for the graph's chain locks,
// whose holders may be calling a Python embedder) and builds its result
// after taking the GIL back. No method changes the object: all take shared
// borrows, so any number of threads may use one graph at once.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ai/graph/belief_graph.h"
#include "python/arg_binder.h"
#include "python/call_frame.h"
#include "python/class_builder.h"
#include "python/errors.h"

namespace orvanta::python {

struct BeliefGraphState {
  BeliefGraphState(std::shared_ptr<mem::Memory> memory, std::string region)
      : graph(std::move(memory), std::move(region)) {}
  ai::BeliefGraph graph;
  // Serialises this object's task read-modify-writes (set_task_status,
  // record_task_failure) so that two threads do not lose an update. Only
  // waited for with the GIL released.
  std::mutex task_mutex;
};

// The graph holds a share of the engine of `memory` (classes.h,
// memory_engine_share), which this object holds and reports for it.
struct BeliefGraphPayload {
  PyRef memory;
  std::shared_ptr<BeliefGraphState> state;
};

// The shared borrow of a BeliefGraph object, empty with the exception set
// when it is refused, the collector cleared the object or this process is a
// fork of the engine's.
Borrow graph_borrow(PyObject* self);

// Runs `work(state)` with the GIL released on a reference of its own, which
// is dropped (it may be the last one, with the memory engine's) before the
// GIL comes back.
template <class Work>
auto graph_without_gil(PyObject* self, Work&& work) {
  std::shared_ptr<BeliefGraphState> held =
      instance_of<BeliefGraphPayload>(self)->payload.state;
  return run_without_gil([&] {
    auto result = work(*held);
    held.reset();
    return result;
  });
}

// The body of the methods without arguments: a shared borrow, `work(state)`
// without the GIL, its result turned into Python by `into_py` or its graph
// error raised.
template <class Work, class IntoPy>
PyObject* graph_call_without_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kw, const char* function, Work work,
                                       IntoPy into_py) {
  const ArgSpec spec{function, "BeliefGraph", {}, 0, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  if (!b) return nullptr;
  auto result = graph_without_gil(self, work);
  if (!result) return raise(graph_error_to_py(result.error()));
  return into_py(std::move(*result));
}

// A graph atom id as a Python int (signed, as the memory API shows ids).
inline PyObject* graph_id_to_py(std::uint64_t id) {
  return PyLong_FromLongLong(static_cast<std::int64_t>(id));
}
// An atom-id argument: any int in the signed 64-bit range, as a graph id.
bool extract_graph_id(PyObject* o, const char* name, std::uint64_t& out);

// Fast-call bodies (self, args, nargs, kwnames).
#define ORVANTA_GRAPH_METHOD(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw)
// goals and tasks
ORVANTA_GRAPH_METHOD(graph_add_goal);
ORVANTA_GRAPH_METHOD(graph_add_task);
ORVANTA_GRAPH_METHOD(graph_get_goal);
ORVANTA_GRAPH_METHOD(graph_get_task);
ORVANTA_GRAPH_METHOD(graph_tasks);
ORVANTA_GRAPH_METHOD(graph_update_task);
ORVANTA_GRAPH_METHOD(graph_set_task_status);
ORVANTA_GRAPH_METHOD(graph_record_task_failure);
ORVANTA_GRAPH_METHOD(graph_next_unblocked_tasks);
ORVANTA_GRAPH_METHOD(graph_set_goal_status);
ORVANTA_GRAPH_METHOD(graph_get_goal_status);
// beliefs and queries
ORVANTA_GRAPH_METHOD(graph_add_hypothesis);
ORVANTA_GRAPH_METHOD(graph_add_evidence);
ORVANTA_GRAPH_METHOD(graph_add_reflection);
ORVANTA_GRAPH_METHOD(graph_add_candidate);
ORVANTA_GRAPH_METHOD(graph_evidence_for_goal);
ORVANTA_GRAPH_METHOD(graph_recall_relevant);
ORVANTA_GRAPH_METHOD(graph_top_scored);
// audit chain and self-model
ORVANTA_GRAPH_METHOD(graph_record_check);
ORVANTA_GRAPH_METHOD(graph_verify_chain);
ORVANTA_GRAPH_METHOD(graph_has_provenance);
ORVANTA_GRAPH_METHOD(graph_set_self_model);
ORVANTA_GRAPH_METHOD(graph_supersede_self_model);
ORVANTA_GRAPH_METHOD(graph_current_self_model);
ORVANTA_GRAPH_METHOD(graph_current_self_model_id);
ORVANTA_GRAPH_METHOD(graph_verify_self_model_chain);
ORVANTA_GRAPH_METHOD(graph_export_audit_trail);
// model-call traces and eviction
ORVANTA_GRAPH_METHOD(graph_record_llm_call);
ORVANTA_GRAPH_METHOD(graph_load_llm_traces);
ORVANTA_GRAPH_METHOD(graph_llm_model_id);
ORVANTA_GRAPH_METHOD(graph_evict_traces);
ORVANTA_GRAPH_METHOD(graph_evict_guarded);
// verified artifacts
ORVANTA_GRAPH_METHOD(graph_add_verified_artifact);
ORVANTA_GRAPH_METHOD(graph_export_verified_artifact);
#undef ORVANTA_GRAPH_METHOD

}  // namespace orvanta::python
