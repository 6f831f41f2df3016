// AgentBudget: the six caps of a run, immutable once built; an Agent copies
// them and its run driver enforces them.
#include "ai/run_context.h"
#include "python/agent/agent_classes.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/entries.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

struct BudgetPayload {
  ai::AgentBudget budget;
};

using BudgetInstance = Instance<BudgetPayload>;

// Builds the budget in a local `b` that starts with the engine's defaults, so an absent keyword
// leaves its cap alone: AgentBudget(max_steps=5) changes the step cap and keeps the other five.
PyObject* budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr KeywordOnly kw[] = {{"max_steps", false},     {"max_tokens", false},
                                       {"max_wall_secs", false}, {"max_cost_usd", false},
                                       {"max_proposals", false}, {"max_checker_calls", false}};
  static constexpr ArgSpec spec{"__new__", "AgentBudget", {}, 0, kw};
  PyObject* a[6];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  ai::AgentBudget b;
  // The conversions write straight into `b`. The first one that fails ends the chain and `b` is
  // dropped, so no half-filled object can reach Python.
  if ((!is_absent(a[0]) && !extract_u32(a[0], "max_steps", b.max_steps)) ||
      (!is_absent(a[1]) && !extract_u64(a[1], "max_tokens", b.max_tokens)) ||
      (!is_absent(a[2]) && !extract_u64(a[2], "max_wall_secs", b.max_wall_secs))) {
    return nullptr;
  }
  // This cap is an optional, so the number passes through a plain double before it is assigned.
  // Skipping the block leaves the optional as default construction made it.
  if (!is_absent(a[3])) {
    double cost = 0;
    if (!extract_f64(a[3], "max_cost_usd", cost)) return nullptr;
    b.max_cost_usd = cost;
  }
  if ((!is_absent(a[4]) && !extract_u32(a[4], "max_proposals", b.max_proposals)) ||
      (!is_absent(a[5]) && !extract_u32(a[5], "max_checker_calls", b.max_checker_calls))) {
    return nullptr;
  }
  return create_instance(type, BudgetPayload{b});
}

// Common path of the six getters: read_record hands over the payload and `read` turns one cap into
// a new Python object.
template <class Read>
PyObject* read_budget(PyObject* self, Read read) {
  return read_record<BudgetPayload>(self, [&](const BudgetPayload& p) { return read(p.budget); });
}

PyObject* budget_max_steps(PyObject* self) {
  return read_budget(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLong(b.max_steps); });
}
PyObject* budget_max_tokens(PyObject* self) {
  return read_budget(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLongLong(b.max_tokens); });
}
PyObject* budget_max_wall_secs(PyObject* self) {
  return read_budget(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLongLong(b.max_wall_secs); });
}
PyObject* budget_max_cost_usd(PyObject* self) {
  return read_budget(self, [](const ai::AgentBudget& b) -> PyObject* {
    // The empty optional has to be tested before it is dereferenced. None also keeps "no cap"
    // apart from 0.0, which is a cap of zero.
    if (!b.max_cost_usd) Py_RETURN_NONE;
    return PyFloat_FromDouble(*b.max_cost_usd);
  });
}
PyObject* budget_max_proposals(PyObject* self) {
  return read_budget(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLong(b.max_proposals); });
}
PyObject* budget_max_checker_calls(PyObject* self) {
  return read_budget(self, [](const ai::AgentBudget& b) { return PyLong_FromUnsignedLong(b.max_checker_calls); });
}

// The null setter in these entries makes the attributes read-only, which is what keeps a built
// budget immutable. The all-null entry ends the table, so new properties go above it.
PyGetSetDef budget_properties[] = {
    {"max_steps", &getter_entry<budget_max_steps>, nullptr, "Steps of the loop.", nullptr},
    {"max_tokens", &getter_entry<budget_max_tokens>, nullptr, "Input plus output tokens.", nullptr},
    {"max_wall_secs", &getter_entry<budget_max_wall_secs>, nullptr, "Wall-clock seconds.", nullptr},
    {"max_cost_usd", &getter_entry<budget_max_cost_usd>, nullptr, "Cost in USD, or None (uncapped).",
     nullptr},
    {"max_proposals", &getter_entry<budget_max_proposals>, nullptr, "Discovery proposals.", nullptr},
    {"max_checker_calls", &getter_entry<budget_max_checker_calls>, nullptr,
     "Verifier calls of a discovery search.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassRecord budget_record{
    "builtins.AgentBudget",
    "AgentBudget(*, max_steps=None, max_tokens=None, max_wall_secs=None, max_cost_usd=None, "
    "max_proposals=None, max_checker_calls=None)\n--\n\nHard caps that abort a run, checked at "
    "every transition. Unset fields keep\ntheir defaults (50 steps, 1M tokens, 600 s, cost "
    "uncapped).",
    nullptr,
    budget_properties,
    &new_entry<budget_new>,
    nullptr,
    nullptr,
    &dealloc_instance<BudgetPayload>,
    static_cast<int>(sizeof(BudgetInstance)),
};

// Null until the class is first asked for; agent_budget_type passes it to class_type as the place
// for the type.
PyTypeObject* g_budget_type = nullptr;

}  // namespace

PyTypeObject* agent_budget_type() { return class_type(budget_record, g_budget_type); }

// Copies the budget out of a Python object. `out` is assigned after the copy has succeeded, so a
// false return leaves the caller's value as it was.
bool agent_budget_of(PyObject* o, const char* name, ai::AgentBudget& out) {
  BudgetPayload copy;
  if (!copy_record(o, agent_budget_type(), "AgentBudget", name, copy)) return false;
  out = copy.budget;
  return true;
}

}  // namespace orvanta::python
