// The BeliefGraph class itself: construction, the method table and the
// helpers its method groups share.
#include "python/agent/belief_graph_object.h"

#include <utility>

#include "mem/engine.h"
#include "python/agent/agent_classes.h"
#include "python/arg_binder.h"
#include "python/classes.h"
#include "python/entries.h"
#include "python/fork_refusal.h"

namespace orvanta::python {

namespace {

// No engine call: a missing or detached region surfaces at the first method
// that touches it.
PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"memory", "region"};
  static constexpr ArgSpec spec{"__new__", "BeliefGraph", kParams, 2, {}};
  PyObject* a[2];
  // A constructor receives a tuple and a dict rather than the fast-call array, hence a different
  // binder from the one the methods use. Both arguments are required.
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  std::string region;
  // The class check comes before belief_graph_into_py, which asks this object for its share of the
  // engine.
  if (!check_instance(a[0], memory_type(), "Memory", "memory") ||
      !extract_str(a[1], "region", region)) {
    return nullptr;
  }
  // Passing `type` on makes the new object an instance of the class that was called, not always of
  // the default one.
  return belief_graph_into_py(a[0], std::move(region), type);
}

// The Memory object leads back to the graph when one of its models reaches
// the graph.
int graph_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, and the collector has to be shown it
  // to account for cycles that run through the class.
  Py_VISIT(Py_TYPE(self));
  // Only the Memory reference is visited: the state is a C++ shared pointer, which the collector
  // cannot follow. After graph_clear the reference is null, which Py_VISIT skips.
  Py_VISIT(instance_of<BeliefGraphPayload>(self)->payload.memory.get());
  return 0;
}

// A call in flight (a borrow held) keeps the graph for a later collection.
// The share goes first, without the GIL (it may be the engine's last
// reference), then the Memory object it was counted for.
int graph_clear(PyObject* self) {
  auto* inst = instance_of<BeliefGraphPayload>(self);
  // Returning 0 without clearing is no error to the collector. A running method still relies on
  // the payload, so emptying it here would pull the state from under that method.
  if (inst->borrow.load(std::memory_order_acquire) != 0) return 0;
  // The payload is swapped for an empty one before anything is destroyed, so Python code that runs
  // during the destruction finds no state and is refused by graph_borrow. A second clear finds the
  // empty payload and drops nothing.
  BeliefGraphPayload dropped = std::exchange(inst->payload, BeliefGraphPayload());
  destruction_guard([&] {
    // This gives up only the object's own share; a holder of a copy from belief_graph_state_of
    // keeps the state alive.
    run_without_gil([&] { dropped.state.reset(); });
    // Dropping a Python reference needs the GIL, so this stays outside run_without_gil.
    dropped.memory = PyRef();
  });
  return 0;
}

// The two belong together: traverse lets the collector find a cycle through the Memory object, and
// clear breaks it.
constexpr GcSlots graph_gc{&graph_traverse, &graph_clear};

// With these flags the keyword values follow the `nargs` positional ones in `args`, and `kw` is
// the tuple of their names. bind_fastcall sorts both into the parameter slots.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The body is a template argument, so each table entry gets a C entry point of its own. The macro
// serves this table only and is undefined after it.
#define ORVANTA_METHOD(name, body, doc) {name, fast_method<body>(), kFast, doc}

// In each doc string, CPython takes the part before the "--" line as the signature shown by
// inspect and the rest as the help text. It does not check the signature against the binder, so a
// changed parameter or default has to be changed both here and in the method's ArgSpec. The null
// entry ends the table and must stay last.
PyMethodDef methods[] = {
    // goals and tasks
    ORVANTA_METHOD("add_goal", graph_add_goal, "add_goal($self, goal)\n--\n\n"),
    ORVANTA_METHOD("add_task", graph_add_task, "add_task($self, task, deps, goal_id)\n--\n\n"),
    ORVANTA_METHOD("get_goal", graph_get_goal, "get_goal($self, id)\n--\n\n"),
    ORVANTA_METHOD("get_task", graph_get_task, "get_task($self, id)\n--\n\n"),
    ORVANTA_METHOD("tasks", graph_tasks, "tasks($self)\n--\n\n"),
    ORVANTA_METHOD("update_task", graph_update_task, "update_task($self, id, task)\n--\n\n"),
    ORVANTA_METHOD("set_task_status", graph_set_task_status,
                   "set_task_status($self, id, status)\n--\n\n"),
    ORVANTA_METHOD("record_task_failure", graph_record_task_failure,
                   "record_task_failure($self, id, error)\n--\n\n"),
    ORVANTA_METHOD("next_unblocked_tasks", graph_next_unblocked_tasks,
                   "next_unblocked_tasks($self)\n--\n\n"
                   "Pending tasks whose every dependency is done (a pure DAG walk)."),
    ORVANTA_METHOD("set_goal_status", graph_set_goal_status,
                   "set_goal_status($self, goal_id, status)\n--\n\n"),
    ORVANTA_METHOD("get_goal_status", graph_get_goal_status,
                   "get_goal_status($self, goal_id)\n--\n\n"),
    // beliefs and queries
    ORVANTA_METHOD("add_hypothesis", graph_add_hypothesis,
                   "add_hypothesis($self, hypothesis, refines_goal)\n--\n\n"),
    ORVANTA_METHOD("add_evidence", graph_add_evidence,
                   "add_evidence($self, evidence, supports)\n--\n\n"),
    ORVANTA_METHOD("add_reflection", graph_add_reflection,
                   "add_reflection($self, reflection, about)\n--\n\n"),
    ORVANTA_METHOD("add_candidate", graph_add_candidate,
                   "add_candidate($self, artifact, score)\n--\n\n"),
    ORVANTA_METHOD("evidence_for_goal", graph_evidence_for_goal,
                   "evidence_for_goal($self, goal_id)\n--\n\n"
                   "(source, content) evidence for tasks refining the goal, audit atoms "
                   "excluded."),
    ORVANTA_METHOD("recall_relevant", graph_recall_relevant,
                   "recall_relevant($self, query, k)\n--\n\n"
                   "Semantically recall the k most relevant evidence, fact and reflection "
                   "atoms."),
    ORVANTA_METHOD("top_scored", graph_top_scored,
                   "top_scored($self, kinds, k)\n--\n\n"
                   "The top k atoms across the kinds by payload score, as (id, text, score)."),
    // audit chain and self-model
    ORVANTA_METHOD("record_check", graph_record_check,
                   "record_check($self, check, action_atom)\n--\n\n"
                   "Append the check to the region's hash-linked audit chain, stamped with the "
                   "time\nand the hashes (the `check` object itself is not changed); the new "
                   "audit atom's id."),
    ORVANTA_METHOD("verify_chain", graph_verify_chain,
                   "verify_chain($self)\n--\n\n"
                   "Replay the audit chain: its anchors and hash links, as a ChainReport."),
    ORVANTA_METHOD("has_provenance", graph_has_provenance,
                   "has_provenance($self, action_atom, goal_ref)\n--\n\n"
                   "Whether the action refines the goal and the goal is a live immutable "
                   "atom."),
    ORVANTA_METHOD("set_self_model", graph_set_self_model,
                   "set_self_model($self, self_model)\n--\n\n"
                   "Write the first self-model version (write-once); its atom id."),
    ORVANTA_METHOD("supersede_self_model", graph_supersede_self_model,
                   "supersede_self_model($self, self_model)\n--\n\n"
                   "Write a new self-model version superseding the current one; its atom id."),
    ORVANTA_METHOD("current_self_model", graph_current_self_model,
                   "current_self_model($self)\n--\n\n"
                   "The current self-model version, or None."),
    ORVANTA_METHOD("current_self_model_id", graph_current_self_model_id,
                   "current_self_model_id($self)\n--\n\n"
                   "The current self-model version's atom id, or None."),
    ORVANTA_METHOD("verify_self_model_chain", graph_verify_self_model_chain,
                   "verify_self_model_chain($self)\n--\n\n"
                   "Walk the self-model versions; raise unless they form one line."),
    ORVANTA_METHOD("export_audit_trail", graph_export_audit_trail,
                   "export_audit_trail($self)\n--\n\n"
                   "Every recorded check, in chain order, as stored."),
    // model-call traces and eviction
    ORVANTA_METHOD("record_llm_call", graph_record_llm_call,
                   "record_llm_call($self, request_hash, model_id, response, cost_usd=None, "
                   "prompt=None)\n--\n\n"
                   "Record one LLM call for deterministic replay; the trace atom's id."),
    ORVANTA_METHOD("load_llm_traces", graph_load_llm_traces,
                   "load_llm_traces($self)\n--\n\n"
                   "The recorded calls as (request hash, response), oldest first."),
    ORVANTA_METHOD("llm_model_id", graph_llm_model_id,
                   "llm_model_id($self)\n--\n\n"
                   "The model id of the newest recorded call, or None."),
    ORVANTA_METHOD("evict_traces", graph_evict_traces,
                   "evict_traces($self, policy)\n--\n\n"
                   "Forget recorded LLM calls (and nothing else) by a TraceEvictionPolicy; the "
                   "number\nforgotten."),
    ORVANTA_METHOD("evict_guarded", graph_evict_guarded,
                   "evict_guarded($self, policy, force=False)\n--\n\n"
                   "Memory.evict on the graph's region, refusing to purge the audit chain, "
                   "the\nself-model or verified artifacts unless `force`; the number removed."),
    // verified artifacts
    ORVANTA_METHOD("add_verified_artifact", graph_add_verified_artifact,
                   "add_verified_artifact($self, candidate_atom, kind, checker_id, "
                   "checker_version, score)\n--\n\n"
                   "Mint a verified artifact from a candidate atom. `kind` is \"construction\" "
                   "or\n\"lemma\"; the checker id and version form the attestation stamped onto "
                   "the atom."),
    ORVANTA_METHOD("export_verified_artifact", graph_export_verified_artifact,
                   "export_verified_artifact($self, atom)\n--\n\n"
                   "A verified artifact as a VerifiedExport, or None for any other atom."),
    {nullptr, nullptr, 0, nullptr},
};

#undef ORVANTA_METHOD

// The instance size and the deallocator have to name the same payload type that instance_of reads
// in this file; a different type in one of them would make the object's memory be misread.
const ClassRecord record{
    "builtins.BeliefGraph",
    "BeliefGraph(memory, region)\n--\n\nA typed belief-and-goal graph over one memory region.",
    methods,
    nullptr,
    &new_entry<graph_new>,
    nullptr,
    nullptr,
    &dealloc_gc_instance<BeliefGraphPayload>,
    static_cast<int>(sizeof(Instance<BeliefGraphPayload>)),
};

// Starts as null and is handed to class_type at each lookup. Other code should call
// belief_graph_type() instead of reading it, since it may not be set yet.
PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* belief_graph_type() { return class_type(record, g_type, &graph_gc); }

// Builds a graph object for graph_new or for C++ callers, which may pass a null type to get the
// default class. The caller keeps its own reference to `memory`; the object takes another.
PyObject* belief_graph_into_py(PyObject* memory, std::string region, PyTypeObject* type) {
  std::shared_ptr<mem::Memory> engine = memory_engine_share(memory);
  // Without an engine share there is nothing to build on, so the call ends before a state or an
  // instance exists.
  if (!engine) return nullptr;
  // Shared ownership lets the state outlive the Python object: graph_without_gil and
  // belief_graph_state_of both hand out further owners.
  auto state = std::make_shared<BeliefGraphState>(std::move(engine), std::move(region));
  return create_instance(type != nullptr ? type : belief_graph_type(),
                         BeliefGraphPayload{PyRef::borrow(memory), std::move(state)});
}

// The copy keeps the graph and its task mutex alive after the Python object is gone. It takes no
// borrow and runs no fork check, and it is null once graph_clear has emptied the payload, so a
// caller has to test it.
std::shared_ptr<BeliefGraphState> belief_graph_state_of(PyObject* graph) {
  return instance_of<BeliefGraphPayload>(graph)->payload.state;
}

Borrow graph_borrow(PyObject* self) {
  // Taken before the payload is looked at, because graph_clear leaves a borrowed object alone: a
  // state found below stays there until the borrow ends.
  Borrow b = Borrow::shared(instance_of<BeliefGraphPayload>(self)->borrow);
  // `b` is tested first so that the exception of a refused borrow is not replaced by this one.
  if (b && !instance_of<BeliefGraphPayload>(self)->payload.state) {
    raise(programming_error("the belief graph was cleared by the garbage collector"));
    // The caller gets an empty borrow, while the one held in `b` ends with this scope and does not
    // keep the object marked as in use.
    return Borrow();
  }
  if (!b) return b;
  const BeliefGraphState& state = *instance_of<BeliefGraphPayload>(self)->payload.state;
  // Has to follow the null check above, since the engine is reached through the state.
  if (refused_in_fork(state.graph.memory().core())) return Borrow();
  return b;
}

bool extract_graph_id(PyObject* o, const char* name, std::uint64_t& out) {
  std::int64_t id = 0;
  if (!extract_i64(o, name, id)) return false;
  // The cast keeps all 64 bits: 5 stays 5, and -1 becomes 18446744073709551615, which
  // graph_id_to_py shows as -1 again. `out` is written only when the conversion succeeded.
  out = static_cast<std::uint64_t>(id);
  return true;
}

}  // namespace orvanta::python
