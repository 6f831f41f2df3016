// TraceEvictionPolicy and the trace selection of BeliefGraph.evict_traces.
#include "python/agent/trace_eviction.h"

#include <limits>
#include <span>
#include <vector>

#include "ai/graph/graph_error.h"
#include "ai/graph/payload_fields.h"
#include "ai/model_calls/llm_trace.h"
#include "core/database_core.h"
#include "llm/wire_json.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/lifecycle/forget.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/entries.h"
#include "sql/json/json_number.h"

namespace orvanta::python {

namespace {

using Policy = TraceEvictionPolicy;
using Traces = std::vector<mem::UnsealedAtom>;

// now - age in signed 64-bit microseconds, saturating at either end.
std::int64_t cutoff_micros(std::int64_t age) {
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(mem::now_micros(), age, &cutoff)) {
    // The sign of `age` tells which end was passed. With now = 1000 and age = 300 the cutoff is
    // simply 700; an age of the smallest 64-bit value overflows upwards and gives the maximum, so
    // nearly any recording time lies before it.
    return age > 0 ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  }
  return cutoff;
}

// The ids to delete, oldest first; `traces` are in ascending id order.
std::vector<std::int64_t> selected_ids(const Traces& traces, const Policy& policy) {
  std::size_t oldest_kept = 0;  // traces[0 .. oldest_kept) go, unless by_age
  std::vector<std::int64_t> ids;
  if (const auto* keep = std::get_if<Policy::KeepLastN>(&policy.rule)) {
    // With 10 traces and n = 3, oldest_kept is 7 and traces[0..7) go. The size test keeps the
    // unsigned subtraction from wrapping when n exceeds the number of traces; n = 0 selects them
    // all.
    if (traces.size() > keep->n) oldest_kept = traces.size() - keep->n;
  } else if (const auto* age = std::get_if<Policy::ByAge>(&policy.rule)) {
    const std::int64_t cutoff = cutoff_micros(age->older_than_micros);
    for (const mem::UnsealedAtom& trace : traces) {
      const sql::JsonValue* stamp = llm::json_member(trace.payload, "recorded_at_micros");
      // A missing or unreadable time counts as 0, so such a trace goes whenever the cutoff is
      // positive.
      const std::int64_t at = stamp != nullptr ? sql::json_number_i64(*stamp).value_or(0) : 0;
      // The comparison is strict: a trace stamped exactly at the cutoff stays.
      if (at < cutoff) ids.push_back(trace.id);
    }
    // Returns here because ids and recording times need not run in the same order, so the
    // selection may have gaps and is not a prefix of `traces`.
    return ids;
  } else {
    const double budget = std::get<Policy::ByTotalCost>(policy.rule).max_cost_usd;
    double total = 0.0;
    // Walks from the newest trace back. With costs 5, 1, 2 (oldest first) and a budget of 4, the
    // totals are 2, 3 and 8; the third passes the budget at i = 1, so only traces[0] goes. `i` is
    // one past the trace looked at, which lets an unsigned counter stop at 0.
    for (std::size_t i = traces.size(); i > 0; --i) {
      const sql::JsonValue* cost = llm::json_member(traces[i - 1].payload, "cost_usd");
      // A missing or unusable cost adds nothing to the total.
      total += cost != nullptr ? ai::finite_f64(*cost).value_or(0.0) : 0.0;
      if (!(budget >= total)) {  // a NaN budget keeps nothing
        // `i` and not i - 1, so the trace that went past the budget is forgotten too.
        oldest_kept = i;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < oldest_kept; ++i) ids.push_back(traces[i].id);
  return ids;
}

// ---- the class ----

template <class Rule>
PyObject* policy_into_py(Rule rule) {
  // `rule` must be one of the alternatives of Policy's variant, as selected_ids picks its branch
  // by the type held.
  return create_instance(trace_eviction_policy_type(), Policy{rule});
}

PyObject* keep_last_n(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"n"};
  static constexpr ArgSpec spec{"keep_last_n", "TraceEvictionPolicy", kParams, 1, {}};
  PyObject* a[1];
  Policy::KeepLastN rule{};
  if (!bind_fastcall(spec, args, nargs, kw, a) || !extract_u64(a[0], "n", rule.n)) return nullptr;
  return policy_into_py(rule);
}

PyObject* by_age(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"older_than_micros"};
  static constexpr ArgSpec spec{"by_age", "TraceEvictionPolicy", kParams, 1, {}};
  PyObject* a[1];
  Policy::ByAge rule{};
  if (!bind_fastcall(spec, args, nargs, kw, a) ||
      !extract_i64(a[0], "older_than_micros", rule.older_than_micros)) {
    return nullptr;
  }
  return policy_into_py(rule);
}

PyObject* by_total_cost(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"max_cost_usd"};
  static constexpr ArgSpec spec{"by_total_cost", "TraceEvictionPolicy", kParams, 1, {}};
  PyObject* a[1];
  Policy::ByTotalCost rule{};
  if (!bind_fastcall(spec, args, nargs, kw, a) ||
      !extract_f64(a[0], "max_cost_usd", rule.max_cost_usd)) {
    return nullptr;
  }
  return policy_into_py(rule);
}

// CPython passes null as the first argument of a static method, which is why the three factories
// leave it unnamed.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef methods[] = {
    {"keep_last_n", fast_method<keep_last_n>(), kStatic,
     "keep_last_n(n)\n--\n\nKeep the `n` newest traces; forget the older ones."},
    {"by_age", fast_method<by_age>(), kStatic,
     "by_age(older_than_micros)\n--\n\nForget traces recorded more than `older_than_micros` "
     "ago (traces without a\nrecording time count as the oldest)."},
    {"by_total_cost", fast_method<by_total_cost>(), kStatic,
     "by_total_cost(max_cost_usd)\n--\n\nKeep the newest traces whose costs add up to at most "
     "`max_cost_usd`; forget\nthe first that goes past it and every older one."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no constructor entry, unlike in the ToolRegistry record; policies are made by the
// static factories through policy_into_py.
const ClassRecord record{
    "builtins.TraceEvictionPolicy",
    "Which recorded LLM calls `BeliefGraph.evict_traces` forgets.",
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &dealloc_instance<Policy>,
    static_cast<int>(sizeof(Instance<Policy>)),
};
PyTypeObject* g_type = nullptr;

}  // namespace

// No collector slots are passed: a policy holds only a number and cannot be part of a reference
// cycle.
PyTypeObject* trace_eviction_policy_type() { return class_type(record, g_type); }

// The pointer leads into the Python object, so it is good only while `o` is alive. Null means an
// exception is pending.
const TraceEvictionPolicy* trace_eviction_policy_of(PyObject* o, const char* name) {
  if (!check_instance(o, trace_eviction_policy_type(), "TraceEvictionPolicy", name)) {
    return nullptr;
  }
  return &instance_of<Policy>(o)->payload;
}

Result<std::uint64_t, ai::GraphError> evict_traces(mem::Memory& memory, const std::string& region,
                                                   const TraceEvictionPolicy& policy) {
  // Asks for one trace more than the limit, so an excess shows without reading them all. In that
  // case nothing is deleted, as a selection from a partial list could be wrong.
  const Traces traces =
      ORV_TRY(memory.fetch_kind(region, "llm_trace", nullptr, ai::kMaxTraceAtoms + 1));
  if (traces.size() > ai::kMaxTraceAtoms) {
    return std::unexpected(ai::GraphError::TooManyAtoms{"llm_trace", ai::kMaxTraceAtoms});
  }
  const std::vector<std::int64_t> ids = selected_ids(traces, policy);
  // With nothing to forget, the call ends before the cancel check and the attachment look-up.
  if (ids.empty()) return std::uint64_t{0};
  const CancelTokenRef cancel = memory.core().current_cancel_token();
  ORV_CHECK(mem::check_cancel(cancel));
  // The attachment look-up, the deletion and the detaching below all use this folded name.
  const std::string name = mem::fold_region_name(region);
  const mem::RegionAttachment attachment = ORV_TRY(memory.attachment(name));
  Result<mem::AtomDeletion, mem::MemoryError> deleted =
      memory.delete_atoms(name, attachment, ids, cancel);
  if (!deleted) {
    // Must run before the next line, which moves the error out. It gets the region id of the
    // attachment the deletion used.
    mem::detach_on_missing(memory, name, attachment.region_id, deleted.error());
    return std::unexpected(std::move(deleted).error());
  }
  // The number of rows the deletion reports, not the number of ids selected.
  return deleted->rows_deleted;
}

}  // namespace orvanta::python
