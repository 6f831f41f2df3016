// EvictionPolicy: the six policies as values. The constructors check only
// the Python types; the values (fractions, ages, thresholds) are checked
// where a policy is applied.
#include "python/memory/eviction_policy.h"

#include <cstdint>
#include <variant>

#include "mem/lifecycle/eviction.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "sql/json/json_value.h"

namespace orvanta::python {

namespace {

using Policy = mem::EvictionPolicy;
using Stale = Policy::Stale;
using Lru = Policy::Lru;
using Expired = Policy::Expired;
using LowImportance = Policy::LowImportance;
using PurgeRegion = Policy::PurgeRegion;
using PredicateMatch = Policy::PredicateMatch;

// Every constructor below ends here. The rule becomes the payload of a Policy, and whatever
// create_instance returns, nullptr included, is what Python gets. `rule` is taken by value, so a
// caller whose rule owns memory should move it in, as policy_predicate_match does.
template <class Rule>
PyObject* policy_into_py(Rule rule) {
  return create_instance(eviction_policy_type(), Policy{std::move(rule)});
}

// The order of names in these arrays is the order of the slots in `a`: name 0 is read from a[0].
// Callers may use the names as keywords, so they have to agree with the extract calls and with the
// signatures in policy_methods.
constexpr const char* kOlderThan[] = {"older_than_micros"};
constexpr const char* kKeepFraction[] = {"keep_fraction"};
// Both thresholds are 32-bit floats, so swapping these two names would still compile and would
// silently exchange their meaning in policy_low_importance.
constexpr const char* kThresholds[] = {"importance_threshold", "confidence_threshold"};
constexpr const char* kPredicate[] = {"predicate"};

PyObject* policy_stale(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"stale", "EvictionPolicy", kOlderThan, 1, {}};
  PyObject* a[1];
  Stale p;
  // The chain stops at the first failure, so a[0] is read only once binding has filled it.
  if (!bind_fastcall(spec, args, nargs, kw, a) ||
      !extract_i64(a[0], "older_than_micros", p.older_than_micros)) {
    return nullptr;
  }
  return policy_into_py(p);
}

PyObject* policy_lru(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"lru", "EvictionPolicy", kKeepFraction, 1, {}};
  PyObject* a[1];
  Lru p;
  // Only the conversion to a float can fail here: lru(1.5) still returns a policy object, because
  // the range 0.0..=1.0 is not tested at this point.
  if (!bind_fastcall(spec, args, nargs, kw, a) ||
      !extract_f32(a[0], "keep_fraction", p.keep_fraction)) {
    return nullptr;
  }
  return policy_into_py(p);
}

PyObject* policy_expired(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"expired", "EvictionPolicy", {}, 0, {}};
  // C++ has no zero-length arrays, hence one slot that is not read. The call to bind_fastcall is
  // still needed, to refuse arguments given to a method that takes none.
  PyObject* none[1];
  if (!bind_fastcall(spec, args, nargs, kw, none)) return nullptr;
  return policy_into_py(Expired{});
}

PyObject* policy_low_importance(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr ArgSpec spec{"low_importance", "EvictionPolicy", kThresholds, 2, {}};
  PyObject* a[2];
  LowImportance p;
  if (!bind_fastcall(spec, args, nargs, kw, a) ||
      !extract_f32(a[0], "importance_threshold", p.importance_threshold) ||
      !extract_f32(a[1], "confidence_threshold", p.confidence_threshold)) {
    return nullptr;
  }
  return policy_into_py(p);
}

PyObject* policy_purge_region(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"purge_region", "EvictionPolicy", {}, 0, {}};
  PyObject* none[1];
  if (!bind_fastcall(spec, args, nargs, kw, none)) return nullptr;
  return policy_into_py(PurgeRegion{});
}

// json.dumps's own error is raised unchanged, without a note.
PyObject* policy_predicate_match(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  static constexpr ArgSpec spec{"predicate_match", "EvictionPolicy", kPredicate, 1, {}};
  PyObject* a[1];
  PredicateMatch p;
  // The predicate becomes a JSON value now, so changing the Python object later does not change
  // the policy.
  if (!bind_fastcall(spec, args, nargs, kw, a) || !py_to_json(a[0], p.predicate)) return nullptr;
  return policy_into_py(std::move(p));
}

// With METH_STATIC CPython passes null as the first argument, which is why the constructors leave
// that parameter unnamed.
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// CPython takes the text before the `--` line as the method's signature, so it must follow the
// argument arrays above. The null entry ends the table.
PyMethodDef policy_methods[] = {
    {"stale", fast_method<policy_stale>(), kStatic,
     "stale(older_than_micros)\n--\n\nNever-accessed atoms older than `older_than_micros`."},
    {"lru", fast_method<policy_lru>(), kStatic,
     "lru(keep_fraction)\n--\n\nKeep the top `keep_fraction` (0.0..=1.0) by recency; drop the "
     "rest."},
    {"expired", fast_method<policy_expired>(), kStatic,
     "expired()\n--\n\nAtoms whose `expires_at` TTL has lapsed."},
    {"low_importance", fast_method<policy_low_importance>(), kStatic,
     "low_importance(importance_threshold, confidence_threshold)\n--\n\nAtoms below both "
     "thresholds."},
    {"purge_region", fast_method<policy_purge_region>(), kStatic,
     "purge_region()\n--\n\nWipe the whole region, including immutable atoms."},
    {"predicate_match", fast_method<policy_predicate_match>(), kStatic,
     "predicate_match(predicate)\n--\n\nAtoms whose payload contains `predicate` (JSONB "
     "containment)."},
    {nullptr, nullptr, 0, nullptr},
};

// The deallocator and the instance size must name the same payload type that create_instance
// stores and eviction_policy_of reads.
const ClassRecord policy_record{
    "builtins.EvictionPolicy",
    "A selective-forgetting policy for `Memory.evict`.",
    policy_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &dealloc_instance<Policy>,
    static_cast<int>(sizeof(Instance<Policy>)),
};
PyTypeObject* g_policy = nullptr;

}  // namespace

PyTypeObject* eviction_policy_type() { return class_type(policy_record, g_policy); }

// The type check has to come before instance_of, which treats the object as an Instance<Policy>.
// The pointer returned points into `o` and takes no reference, so the caller must keep `o` alive
// while using it.
const mem::EvictionPolicy* eviction_policy_of(PyObject* o, const char* name) {
  if (!check_instance(o, eviction_policy_type(), "EvictionPolicy", name)) return nullptr;
  return &instance_of<Policy>(o)->payload;
}

}  // namespace orvanta::python
