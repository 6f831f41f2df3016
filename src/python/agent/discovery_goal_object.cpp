// DiscoveryGoal: the argument of Agent.run_discovery, a goal seed with the
// kind of artifact to mint, a baseline score and the search's bounds. A
// plain record, never changed after construction.
#include <cstdint>
#include <string_view>

#include "ai/discovery/discovery_search.h"
#include "ai/graph/belief_records.h"
#include "python/agent/agent_classes.h"
#include "python/agent/agent_names.h"
#include "python/agent/agent_records.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/entries.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

// The instance holds its goal by value, so a DiscoveryGoal keeps no tie to the arguments it was
// built from beyond what the goal itself contains. The getters read this copy and
// discovery_goal_of hands out another.
struct DiscoveryGoalPayload {
  ai::DiscoveryGoal goal;
};

// Slot 0 is the required positional goal and slots 1 to 5 follow the order of `kw`. An omitted
// keyword leaves a null slot, which is skipped below so that the default already in `goal` stands.
PyObject* discovery_goal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"goal"};
  static constexpr KeywordOnly kw[] = {{"kind", false},          {"baseline_score", false},
                                       {"archive_width", false}, {"max_idle_rounds", false},
                                       {"max_mints", false}};
  static constexpr ArgSpec spec{"__new__", "DiscoveryGoal", kParams, 1, kw};
  // One positional parameter plus five keyword-only ones need six slots; a new keyword needs a
  // larger array and an index of its own below.
  PyObject* a[6];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  ai::DiscoveryGoal goal;
  // The default goes through parse_verified_kind like a caller's text, so the enum is set by the
  // same path in both cases.
  std::string_view kind = "construction";
  // Extraction needs a 64-bit target, so the width travels through this local. It starts from the
  // goal's own default, which makes the later assignment harmless when the keyword was omitted.
  std::uint64_t width = goal.archive_width;
  // Evaluation runs left to right and stops at the first failure. With both a wrongly typed
  // max_mints and an unknown kind, the max_mints error is the one raised, since the kind is parsed
  // last.
  if (!goal_of(a[0], "goal", goal.goal) || (a[1] != nullptr && !extract_str_view(a[1], "kind", kind)) ||
      (a[2] != nullptr && !extract_f64(a[2], "baseline_score", goal.baseline_score)) ||
      (a[3] != nullptr && !extract_u64(a[3], "archive_width", width)) ||
      (a[4] != nullptr && !extract_u32(a[4], "max_idle_rounds", goal.max_idle_rounds)) ||
      (a[5] != nullptr && !extract_u32(a[5], "max_mints", goal.max_mints)) ||
      !parse_verified_kind(kind, goal.kind)) {
    return nullptr;
  }
  goal.archive_width = static_cast<std::size_t>(width);
  return create_instance(type, DiscoveryGoalPayload{std::move(goal)});
}

// The getters share this path: read_record reaches the payload, and `read` turns one field of its
// goal into a new Python object.
template <class Read>
PyObject* read_goal(PyObject* self, Read read) {
  return read_record<DiscoveryGoalPayload>(
      self, [&](const DiscoveryGoalPayload& p) { return read(p.goal); });
}

using DG = ai::DiscoveryGoal;

PyObject* dg_goal(PyObject* self) {
  return read_goal(self, [](const DG& g) { return goal_into_py(g.goal); });
}
PyObject* dg_kind(PyObject* self) {
  return read_goal(self, [](const DG& g) { return str_of(ai::discovery_kind_name(g.kind)); });
}
PyObject* dg_baseline_score(PyObject* self) {
  return read_goal(self, [](const DG& g) { return PyFloat_FromDouble(g.baseline_score); });
}
PyObject* dg_archive_width(PyObject* self) {
  return read_goal(self, [](const DG& g) { return PyLong_FromSize_t(g.archive_width); });
}
PyObject* dg_max_idle_rounds(PyObject* self) {
  return read_goal(self, [](const DG& g) { return PyLong_FromUnsignedLong(g.max_idle_rounds); });
}
PyObject* dg_max_mints(PyObject* self) {
  return read_goal(self, [](const DG& g) { return PyLong_FromUnsignedLong(g.max_mints); });
}

// The null setter in each entry makes the attribute read-only from Python. The all-null entry ends
// the table and must stay last.
PyGetSetDef properties[] = {
    {"goal", &getter_entry<dg_goal>, nullptr, nullptr, nullptr},
    {"kind", &getter_entry<dg_kind>, nullptr, nullptr, nullptr},
    {"baseline_score", &getter_entry<dg_baseline_score>, nullptr, nullptr, nullptr},
    {"archive_width", &getter_entry<dg_archive_width>, nullptr, nullptr, nullptr},
    {"max_idle_rounds", &getter_entry<dg_max_idle_rounds>, nullptr, nullptr, nullptr},
    {"max_mints", &getter_entry<dg_max_mints>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassRecord record{
    "builtins.DiscoveryGoal",
    "DiscoveryGoal(goal, *, kind=\"construction\", baseline_score=0.0, archive_width=16, "
    "max_idle_rounds=5, max_mints=100)\n--\n\nA goal seed, the kind of verified artifact to "
    "mint, and the baseline and\nconvergence bounds of `Agent.run_discovery`.",
    nullptr,
    properties,
    &new_entry<discovery_goal_new>,
    nullptr,
    nullptr,
    &dealloc_instance<DiscoveryGoalPayload>,
    static_cast<int>(sizeof(Instance<DiscoveryGoalPayload>)),
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* discovery_goal_type() { return class_type(record, g_type); }

// `out` is written after the copy has succeeded, so a failed call leaves it untouched. The caller
// gets a goal of its own and need not keep the Python object alive.
bool discovery_goal_of(PyObject* o, const char* name, ai::DiscoveryGoal& out) {
  DiscoveryGoalPayload copy;
  if (!copy_record(o, discovery_goal_type(), "DiscoveryGoal", name, copy)) return false;
  out = std::move(copy.goal);
  return true;
}

}  // namespace orvanta::python
