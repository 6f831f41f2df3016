// BeliefGraph methods over recorded model calls, and the two evictions:
// evict_traces (recorded calls only, immutable or not) and evict_guarded (a
// general eviction that will not purge the audit trail unless forced).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/graph/graph_error.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/lifecycle/eviction.h"
#include "python/agent/belief_graph_object.h"
#include "python/agent/trace_eviction.h"
#include "python/arg_binder.h"
#include "python/database/value_conversion.h"
#include "python/dict_keys.h"
#include "python/errors.h"
#include "python/memory/eviction_policy.h"
#include "sql/json/json_value.h"

namespace orvanta::python {

namespace {

using Traces = std::vector<std::pair<std::string, sql::JsonValue>>;

// A purge of the region would take these with it.
constexpr std::string_view kProtectedKinds[] = {"audit", "self_model", "verified_construction",
                                                "verified_lemma"};

// [(request hash, response), ...] in the given order.
PyObject* traces_to_list(const Traces& traces) {
  return list_of(traces, [](const std::pair<std::string, sql::JsonValue>& trace) -> PyObject* {
    // Both handles own their new references and release them on return; PyTuple_Pack takes
    // references of its own.
    PyRef hash = PyRef::steal(str_object(trace.first));
    // When the hash string could not be made, the JSON conversion is skipped and the response
    // stays null, so the single test below covers both failures and keeps the first exception.
    PyRef response = PyRef::steal(hash ? json_to_py(trace.second) : nullptr);
    return response ? PyTuple_Pack(2, hash.get(), response.get()) : nullptr;
  });
}

// Only an unforced purge of the whole region is checked. In a region with one "audit" atom,
// PurgeRegion ends in EvictionRefused; with `force`, or under another rule, the policy goes
// straight to the engine. It runs without the GIL, so it must not touch Python objects.
Result<std::uint64_t, ai::GraphError> evict_guarded(const ai::BeliefGraph& graph,
                                                    const mem::EvictionPolicy& policy,
                                                    bool force) {
  if (!force && std::holds_alternative<mem::EvictionPolicy::PurgeRegion>(policy.rule)) {
    for (const std::string_view kind : kProtectedKinds) {
      // Serves as an existence test: one atom of a kind is enough to refuse, and its content is
      // not read. A failed lookup returns its error instead of counting as not found, so nothing
      // is purged on an unanswered check.
      const std::optional<mem::UnsealedAtom> found =
          ORV_TRY(graph.memory().fetch_last(graph.region(), kind));
      if (found) return std::unexpected(ai::GraphError::EvictionRefused{});
    }
  }
  return ORV_TRY(graph.memory().evict(graph.region(), policy));
}

}  // namespace

// The texts and the cost are converted first, then the JSON values, whose
// json module failures pass through unchanged.
PyObject* graph_record_llm_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr const char* kParams[] = {"request_hash", "model_id", "response", "cost_usd",
                                            "prompt"};
  // The 3 counts the required arguments; cost_usd and prompt may be left out, which is why slots 3
  // and 4 go through is_absent first.
  static constexpr ArgSpec spec{"record_llm_call", "BeliefGraph", kParams, 3, {}};
  PyObject* a[5];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::string request_hash;
  std::string model_id;
  std::optional<double> cost;
  // emplace() creates the cost and passes it on to be filled, so a cost that was left out stays an
  // empty optional instead of becoming 0. If the conversion fails, the method returns before the
  // value is used.
  if (!b || !extract_str(a[0], "request_hash", request_hash) ||
      !extract_str(a[1], "model_id", model_id) ||
      (!is_absent(a[3]) && !extract_f64(a[3], "cost_usd", cost.emplace()))) {
    return nullptr;
  }
  sql::JsonValue response;
  std::optional<sql::JsonValue> prompt;
  if (!py_to_json(a[2], response) || (!is_absent(a[4]) && !py_to_json(a[4], prompt.emplace()))) {
    return nullptr;
  }
  auto id = graph_without_gil(self, [&](BeliefGraphState& s) {
    // The response is moved because nothing needs it afterwards. The prompt goes in as a pointer
    // to the local value, which outlives the work, or as null when there is none.
    return s.graph.record_llm_call(request_hash, model_id, std::move(response), cost,
                                   prompt ? &*prompt : nullptr);
  });
  if (!id) return raise(graph_error_to_py(id.error()));
  return graph_id_to_py(*id);
}

PyObject* graph_load_llm_traces(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  // The traces reach Python in the order the graph gives them, since traces_to_list does not sort.
  return graph_call_without_arguments(
      self, args, nargs, kw, "load_llm_traces",
      [](BeliefGraphState& s) { return s.graph.load_llm_traces(); },
      [](const Traces& traces) { return traces_to_list(traces); });
}

PyObject* graph_llm_model_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  return graph_call_without_arguments(
      self, args, nargs, kw, "llm_model_id",
      [](BeliefGraphState& s) { return s.graph.llm_model_id(); },
      [](const std::optional<std::string>& model) {
        // No recorded model is a normal answer, not an error, so it becomes None. Both branches
        // return a new reference, as the caller of a method expects.
        return model ? str_object(*model) : Py_NewRef(Py_None);
      });
}

PyObject* graph_evict_traces(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  static constexpr const char* kParams[] = {"policy"};
  static constexpr ArgSpec spec{"evict_traces", "BeliefGraph", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  if (!b) return nullptr;
  const TraceEvictionPolicy* policy = trace_eviction_policy_of(a[0], "policy");
  if (policy == nullptr) return nullptr;
  // Copied while the GIL is held, so that the work below does not read through a pointer obtained
  // from a Python object while other threads may run.
  const TraceEvictionPolicy rule = *policy;
  auto deleted = graph_without_gil(self, [&](BeliefGraphState& s) {
    return evict_traces(s.graph.memory(), s.graph.region(), rule);
  });
  if (!deleted) return raise(graph_error_to_py(deleted.error()));
  // The count is returned even when it is zero, so a policy that matches nothing gives 0, not
  // None.
  return PyLong_FromUnsignedLongLong(*deleted);
}

PyObject* graph_evict_guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  static constexpr const char* kParams[] = {"policy", "force"};
  static constexpr ArgSpec spec{"evict_guarded", "BeliefGraph", kParams, 1, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  if (!b) return nullptr;
  const mem::EvictionPolicy* policy = eviction_policy_of(a[0], "policy");
  bool force = false;
  // An omitted `force` leaves a null slot and the value false. Anything that was passed, None
  // included, goes to extract_bool, unlike the optional arguments of graph_record_llm_call.
  if (policy == nullptr || (a[1] != nullptr && !extract_bool(a[1], "force", force))) {
    return nullptr;
  }
  const mem::EvictionPolicy rule = *policy;
  // The check for protected kinds and the eviction run in one stretch without the GIL, on the
  // copied rule.
  auto removed = graph_without_gil(
      self, [&](BeliefGraphState& s) { return evict_guarded(s.graph, rule, force); });
  // A refused purge arrives here as a graph error like any other and is raised, so the caller can
  // tell it from a removal count of 0.
  if (!removed) return raise(graph_error_to_py(removed.error()));
  return PyLong_FromUnsignedLongLong(*removed);
}

}  // namespace orvanta::python
