// AgentConfig: the mutable loop settings, context-recall query, verifier,
// proposal operator and prompt overrides an Agent copies when it is built.
// A plain value holder: nothing here touches the database or the model.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/agent/verifier.h"
#include "ai/run_context.h"
#include "python/agent/agent_classes.h"
#include "python/agent/agent_names.h"
#include "python/agent/python_adapters.h"
#include "python/agent/python_verifier.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "python/record_access.h"
#include "sql/json/json_value.h"

namespace orvanta::python {

namespace {

// Property assignment; deleting a property is refused.
using SetBody = bool (*)(PyObject* self, PyObject* value);

// Adapts a bool-returning body to CPython's setter protocol, which wants 0 for success and -1 with
// an exception set. guard deals in object pointers, so success travels through it as None, and
// that reference is dropped again below.
template <SetBody Body>
int setter_entry(PyObject* self, PyObject* value, void*) {
  PyObject* r = guard([&]() -> PyObject* {
    // CPython calls the setter with a null value for `del obj.attr`. Stopping here means a Body
    // can rely on a real object.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return nullptr;
    }
    if (!Body(self, value)) return nullptr;
    Py_RETURN_NONE;
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// With these flags CPython passes an argument array, a count and a tuple of keyword names, the
// signature the config_set_* methods have.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// ---- AgentConfig ----

struct ConfigPayload {
  ai::AgentConfig config;
};

using ConfigInstance = Instance<ConfigPayload>;

// Runs `change` on the configuration under an exclusive borrow: conversions
// inside it leave the object unchanged when they fail.
template <class Change>
bool change_config(PyObject* self, Change&& change) {
  // The borrow lasts until this function returns, so it covers the whole of `change`, conversions
  // included. A refused borrow yields false without running `change`.
  auto* inst = instance_of<ConfigPayload>(self);
  Borrow b = Borrow::exclusive(inst->borrow);
  return b && change(inst->payload.config);
}

// Form of change_config for methods, which must return an object: None on success, nullptr on
// failure. The property setters use the bool of change_config directly.
template <class Change>
PyObject* changed_config(PyObject* self, Change&& change) {
  if (!change_config(self, std::forward<Change>(change))) return nullptr;
  Py_RETURN_NONE;
}

// The field is a template argument, so each property gets a plain function of its own whose
// address can stand in the property table, with no closure data needed.
template <std::uint32_t ai::AgentConfig::*Field>
PyObject* get_u32(PyObject* self) {
  return read_record<ConfigPayload>(
      self, [](const ConfigPayload& p) { return PyLong_FromUnsignedLong(p.config.*Field); });
}

template <std::uint32_t ai::AgentConfig::*Field>
bool set_u32(PyObject* self, PyObject* value) {
  return change_config(self, [&](ai::AgentConfig& c) { return extract_u32(value, "value", c.*Field); });
}

PyObject* get_recall_context_k(PyObject* self) {
  return read_record<ConfigPayload>(self, [](const ConfigPayload& p) {
    return PyLong_FromUnsignedLongLong(p.config.recall_context_k);
  });
}

bool set_recall_context_k(PyObject* self, PyObject* value) {
  return change_config(
      self, [&](ai::AgentConfig& c) { return extract_u64(value, "value", c.recall_context_k); });
}

PyObject* get_temperature(PyObject* self) {
  return read_record<ConfigPayload>(
      self, [](const ConfigPayload& p) { return PyFloat_FromDouble(p.config.temperature); });
}

bool set_temperature(PyObject* self, PyObject* value) {
  return change_config(self, [&](ai::AgentConfig& c) {
    double v = 0;
    if (!extract_f64(value, "value", v)) return false;
    c.temperature = static_cast<float>(v);
    return true;
  });
}

PyObject* get_seed(PyObject* self) {
  return read_record<ConfigPayload>(self, [](const ConfigPayload& p) -> PyObject* {
    if (!p.config.seed) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*p.config.seed);
  });
}

// None is handled before the integer conversion and clears the seed. Zero is an ordinary seed and
// stays distinct from having none.
bool set_seed(PyObject* self, PyObject* value) {
  return change_config(self, [&](ai::AgentConfig& c) {
    if (value == Py_None) {
      c.seed.reset();
      return true;
    }
    std::uint64_t v = 0;
    if (!extract_u64(value, "value", v)) return false;
    c.seed = v;
    return true;
  });
}

// The constructor takes no arguments, and binding still runs so that stray ones are refused.
// `slots` has one unused element because C++ has no zero-length arrays.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr ArgSpec spec{"__new__", "AgentConfig", {}, 0, {}};
  PyObject* slots[1];
  if (!bind_tuple_dict(spec, args, kwargs, slots)) return nullptr;
  return create_instance(type, ConfigPayload{});
}

// The adapter over the Python object is made first and stored once it is known to be non-null, so
// a rejected argument leaves the previous verifier in place.
PyObject* config_set_verifier(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  static constexpr const char* kParams[] = {"verifier"};
  static constexpr ArgSpec spec{"set_verifier", "AgentConfig", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return changed_config(self, [&](ai::AgentConfig& c) {
    std::shared_ptr<const ai::Verifier> verifier = py_verifier(a[0]);
    if (!verifier) return false;
    c.verifier = std::move(verifier);
    return true;
  });
}

// An LlmProposer is itself a Python object, so its type is tested before falling back to the
// general adapter. For an LlmProposer the settings are copied now, and later edits to that object
// do not reach this configuration. A null result keeps the operator set before.
PyObject* config_set_proposal_operator(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kw) {
  static constexpr const char* kParams[] = {"proposer"};
  static constexpr ArgSpec spec{"set_proposal_operator", "AgentConfig", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return changed_config(self, [&](ai::AgentConfig& c) {
    std::shared_ptr<const ai::ProposalOperator> op =
        PyObject_TypeCheck(a[0], llm_proposer_type()) ? built_in_proposer(a[0]) : py_proposer(a[0]);
    if (!op) return false;
    c.proposal_operator = std::move(op);
    return true;
  });
}

// Stores a private, const copy of the library: overrides added to the Python object afterwards
// have no effect here until this method is called again.
PyObject* config_set_prompt_library(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  static constexpr const char* kParams[] = {"library"};
  static constexpr ArgSpec spec{"set_prompt_library", "AgentConfig", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return changed_config(self, [&](ai::AgentConfig& c) {
    ai::PromptLibrary copy;
    if (!prompt_library_of(a[0], "library", copy)) return false;
    c.prompts = std::make_shared<const ai::PromptLibrary>(std::move(copy));
    return true;
  });
}

// The required-argument count in the spec is 0, so the method may be called bare, which clears the
// timestamp. A timestamp of 0 is a real point in time and does not clear it.
PyObject* config_set_as_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kw) {
  static constexpr const char* kParams[] = {"micros"};
  static constexpr ArgSpec spec{"set_recall_context_as_of", "AgentConfig", kParams, 0, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return changed_config(self, [&](ai::AgentConfig& c) {
    if (is_absent(a[0])) {
      c.recall_context.as_of_micros.reset();
      return true;
    }
    std::int64_t micros = 0;
    if (!extract_i64(a[0], "micros", micros)) return false;
    c.recall_context.as_of_micros = micros;
    return true;
  });
}

// The new list replaces the old one as a whole; kinds from earlier calls are not kept. It is
// converted into a local first, so one bad element leaves the stored list untouched.
PyObject* config_set_kinds(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kw) {
  static constexpr const char* kParams[] = {"kinds"};
  static constexpr ArgSpec spec{"set_recall_context_kinds", "AgentConfig", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return changed_config(self, [&](ai::AgentConfig& c) {
    std::vector<std::string> kinds;
    if (!extract_str_list(a[0], "kinds", kinds)) return false;
    c.recall_context.kinds = std::move(kinds);
    return true;
  });
}

// All four arguments are required, and a call replaces the four weights together.
PyObject* config_set_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  static constexpr const char* kParams[] = {"semantic", "keyword", "recency", "importance"};
  static constexpr ArgSpec spec{"set_recall_context_weights", "AgentConfig", kParams, 4, {}};
  PyObject* a[4];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return changed_config(self, [&](ai::AgentConfig& c) {
    // One index links a parameter name, its argument and its slot in `w`, so the order of kParams
    // must match the order of the braces below. If the third conversion fails, the stored weights
    // keep all four old values, because nothing is written before the loop ends.
    double w[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!extract_f64(a[i], kParams[i], w[i])) return false;
    }
    c.recall_context.weights = {static_cast<float>(w[0]), static_cast<float>(w[1]),
                                static_cast<float>(w[2]), static_cast<float>(w[3])};
    return true;
  });
}

// The node budget of every expansion set through this class.
constexpr std::uint64_t kGraphExpandLimit = 10000;

// Builds a complete expansion in a local and then replaces the stored one, so edge kinds do not
// build up over calls. The node budget is not a parameter: depth 2 and depth 5 both get 10000.
PyObject* config_set_graph_expand(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  static constexpr const char* kParams[] = {"depth", "edge_kinds"};
  static constexpr ArgSpec spec{"set_recall_context_graph_expand", "AgentConfig", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return changed_config(self, [&](ai::AgentConfig& c) {
    mem::GraphExpand expand;
    std::vector<std::string> names;
    // The order of this chain matters: `names` must be filled before parse_edge_kind_list turns
    // the strings into edge kinds. A name it refuses ends the call with the old expansion intact.
    if (!extract_u64(a[0], "depth", expand.depth) || !extract_str_list(a[1], "edge_kinds", names) ||
        !parse_edge_kind_list(names, expand.edge_kinds)) {
      return false;
    }
    expand.max_nodes = kGraphExpandLimit;
    c.recall_context.graph_expand = std::move(expand);
    return true;
  });
}

// Empties the optional, which differs from an expansion with depth 0 or no edge kinds.
PyObject* config_clear_graph_expand(PyObject* self) {
  return changed_config(self, [](ai::AgentConfig& c) {
    c.recall_context.graph_expand.reset();
    return true;
  });
}

// Converts the filter to the engine's JSON value at once, so the configuration keeps no reference
// to the Python object and later changes to a passed dict are not seen. An absent argument removes
// the filter.
PyObject* config_set_payload_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  static constexpr const char* kParams[] = {"payload_filter"};
  static constexpr ArgSpec spec{"set_recall_context_payload_filter", "AgentConfig", kParams, 0, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return changed_config(self, [&](ai::AgentConfig& c) {
    if (is_absent(a[0])) {
      c.recall_context.payload_filter.reset();
      return true;
    }
    sql::JsonValue filter;
    if (!py_to_json(a[0], filter)) return false;
    c.recall_context.payload_filter = std::move(filter);
    return true;
  });
}

// CPython reads the part of a doc string before "\n--\n\n" as the text signature, so that form
// must be kept when editing. The flags must agree with the wrapper: kFast with fast_method,
// METH_NOARGS with noargs_method.
PyMethodDef config_methods[] = {
    {"set_verifier", fast_method<config_set_verifier>(), kFast,
     "set_verifier($self, verifier)\n--\n\nSet the deterministic verifier (a Python object "
     "implementing the verifier\nprotocol). A verifier with `checker_id`/`checker_version` may "
     "mint."},
    {"set_proposal_operator", fast_method<config_set_proposal_operator>(), kFast,
     "set_proposal_operator($self, proposer)\n--\n\nSet the discovery proposal operator: a "
     "built-in `LlmProposer`, or a Python\nobject whose `propose(ctx, llm)` returns a list of "
     "candidate artifacts.\n`run_discovery` requires one."},
    {"set_prompt_library", fast_method<config_set_prompt_library>(), kFast,
     "set_prompt_library($self, library)\n--\n\nOverride the loop's prompts with a copy of "
     "`library`'s overrides."},
    {"set_recall_context_as_of", fast_method<config_set_as_of>(), kFast,
     "set_recall_context_as_of($self, micros=None)\n--\n\nGrade the always-on context recall "
     "as of this microsecond timestamp\n(None = now)."},
    {"set_recall_context_kinds", fast_method<config_set_kinds>(), kFast,
     "set_recall_context_kinds($self, kinds)\n--\n\nRestrict the always-on context recall to "
     "these atom kinds (empty = no filter)."},
    {"set_recall_context_weights", fast_method<config_set_weights>(), kFast,
     "set_recall_context_weights($self, semantic, keyword, recency, importance)\n--\n\nThe "
     "always-on recall fusion weights used to inject context per subtask."},
    {"set_recall_context_graph_expand", fast_method<config_set_graph_expand>(), kFast,
     "set_recall_context_graph_expand($self, depth, edge_kinds)\n--\n\nExpand the always-on "
     "context recall over these edge kinds, up to `depth` hops."},
    {"clear_recall_context_graph_expand", noargs_method<config_clear_graph_expand>(),
     METH_NOARGS,
     "clear_recall_context_graph_expand($self)\n--\n\nRemove the context recall's graph "
     "expansion."},
    {"set_recall_context_payload_filter", fast_method<config_set_payload_filter>(), kFast,
     "set_recall_context_payload_filter($self, payload_filter=None)\n--\n\nRestrict the "
     "always-on context recall to atoms matching a JSONB filter\n(None = no filter)."},
    {nullptr, nullptr, 0, nullptr},
};

// `name` serves both as the Python attribute and as the AgentConfig member, so renaming the C++
// field would also rename the public property.
#define ORV_U32_PROPERTY(name, doc)                                                     \
  {#name, &getter_entry<get_u32<&ai::AgentConfig::name>>,                               \
   &setter_entry<set_u32<&ai::AgentConfig::name>>, doc, nullptr}

PyGetSetDef config_properties[] = {
    ORV_U32_PROPERTY(drift_bound, "Constraint violations tolerated before a run ends as drift."),
    ORV_U32_PROPERTY(max_replans, "Replans and convergence retries per run."),
    ORV_U32_PROPERTY(max_tool_attempts, "Attempts per call of a tool without side effects."),
    ORV_U32_PROPERTY(max_react_steps, "Model turns per dispatch of a task."),
    ORV_U32_PROPERTY(max_repairs, "Repair attempts per proposal in `run_discovery`."),
    {"recall_context_k", &getter_entry<get_recall_context_k>,
     &setter_entry<set_recall_context_k>, "Memories recalled into each subtask (0 = none).",
     nullptr},
    {"temperature", &getter_entry<get_temperature>, &setter_entry<set_temperature>,
     "Sampling temperature of the loop's model requests (32-bit).", nullptr},
    {"seed", &getter_entry<get_seed>, &setter_entry<set_seed>,
     "Seed of the loop's model requests, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef ORV_U32_PROPERTY

// A Python verifier or proposal operator leads back to the configuration
// when it reaches the configuration (or an Agent given it); it is seen here
// while this configuration holds its only reference. Nothing is visited
// while a change is being made.
int config_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a type created at run time owns a reference to that type, and the collector has
  // to be told of it. It is reported before the borrow test, so it is visited even during a
  // change.
  Py_VISIT(Py_TYPE(self));
  auto* inst = instance_of<ConfigPayload>(self);
  // A negative count is an exclusive borrow, under which the payload may be half changed.
  // Reporting too few references is harmless: the objects then look held from outside and are
  // kept.
  if (inst->borrow.load(std::memory_order_acquire) < 0) return 0;
  // Gives visit_held_objects_of the member function it calls and routes it to the sole-owner
  // visit. An adapter shared by two owners still holds one Python reference; if both reported it,
  // the collector would subtract it twice and could take a live object for garbage.
  struct Sole {
    const ai::AgentConfig& config;
    int visit_held_objects(HeldObjectVisit visit, void* context) const {
      return ai::visit_sole_held_objects(config, visit, context);
    }
  };
  return visit_held_objects_of(Sole{inst->payload.config}, visit, arg);
}

// A call in flight (a borrow held) keeps everything for a later collection.
int config_clear(PyObject* self) {
  auto* inst = instance_of<ConfigPayload>(self);
  // Stricter than the test in config_traverse: a shared borrow also stops the clearing, since a
  // reader can live with a visit but not with fields being emptied.
  if (inst->borrow.load(std::memory_order_acquire) != 0) return 0;
  // The fields are emptied before anything is released. Dropping an adapter can run Python code
  // that comes back to this object, and it then finds null pointers instead of ones being
  // destroyed.
  std::shared_ptr<const ai::Verifier> verifier = std::move(inst->payload.config.verifier);
  std::shared_ptr<const ai::ProposalOperator> op = std::move(inst->payload.config.proposal_operator);
  // Resetting here places the releases inside the guard; left to the end of the function, they
  // would happen outside it.
  destruction_guard([&] {
    verifier.reset();
    op.reset();
  });
  return 0;
}

// A class with these slots needs the GC form of deallocation, so config_record names
// dealloc_gc_instance where AgentBudget uses dealloc_instance.
constexpr GcSlots config_gc{&config_traverse, &config_clear};

const ClassRecord config_record{
    "builtins.AgentConfig",
    "AgentConfig()\n--\n\nAgent tuning plus the optional verifier, discovery proposal operator "
    "and\nprompt overrides. Defaults mirror the engine's.",
    config_methods,
    config_properties,
    &new_entry<config_new>,
    nullptr,
    nullptr,
    &dealloc_gc_instance<ConfigPayload>,
    static_cast<int>(sizeof(ConfigInstance)),
};

PyTypeObject* g_config_type = nullptr;

}  // namespace

PyTypeObject* agent_config_type() {
  return class_type(config_record, g_config_type, &config_gc);
}

// Takes a snapshot for a new owner such as an Agent. copy_record yields a payload whose pointers
// are still shared with the source, and the steps after it cut that sharing. `out` is untouched
// when the type check or the borrow fails.
bool agent_config_of(PyObject* o, const char* name, ai::AgentConfig& out) {
  ConfigPayload copy;
  if (!copy_record(o, agent_config_type(), "AgentConfig", name, copy)) return false;
  out = std::move(copy.config);
  // Dereferences the pointer, so a configuration must at all times hold a prompt library;
  // set_prompt_library keeps this true by storing one it has just made.
  out.prompts = std::make_shared<const ai::PromptLibrary>(*out.prompts);
  // Keeping the copied pointers would leave the adapters with two owners, and config_traverse
  // reports an adapter only while it has one. Reference cycles through the Python object would
  // then go unseen.
  out.verifier = verifier_for_new_owner(out.verifier);
  out.proposal_operator = proposer_for_new_owner(out.proposal_operator);
  return true;
}

}  // namespace orvanta::python
