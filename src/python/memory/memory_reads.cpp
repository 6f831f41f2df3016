// Memory reads without a query (fetch, fetch_one, fetch_last, fetch_by_ids,
// summarize) and the lifecycle calls forget and verify.
#include <string>
#include <vector>

#include "core/atom_store.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/similarity_policy.h"
#include "mem/engine.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/eviction.h"
#include "mem/lifecycle/kind_summary.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle/verify.h"
#include "python/arg_binder.h"
#include "python/database/value_conversion.h"
#include "python/errors.h"
#include "python/memory/atom_hit.h"
#include "python/memory/eviction_policy.h"
#include "python/memory/memory_methods.h"
#include "python/memory/memory_records.h"
#include "python/py_lists.h"

namespace orvanta::python {

namespace {

// Each name array fixes slot numbers: bind_fastcall lays the named parameters out first and the
// keyword-only ones after them, in array order. For fetch that makes a[0] region, a[1] kind, a[2]
// payload_filter, a[3] limit, a[4] newest and a[5] after_id, so reordering an entry means
// renumbering the function that reads it.
constexpr const char* kRegionKind[] = {"region", "kind"};
constexpr const char* kRegionAtomId[] = {"region", "atom_id"};
constexpr const char* kRegionIds[] = {"region", "ids"};
constexpr const char* kSummarize[] = {"region", "since_micros"};
// The spec of forget requires two of these four, so force and cascade_dependents may be passed by
// position or left out, in which case their slots are null.
constexpr const char* kForget[] = {"region", "ids", "force", "cascade_dependents"};
constexpr const char* kEvict[] = {"region", "policy"};
constexpr const char* kEvolve[] = {"region", "atom_id", "neighbors", "max_distance"};
constexpr KeywordOnly kFetchArgs[] = {
    {"payload_filter", false}, {"limit", false}, {"newest", false}, {"after_id", false}};
constexpr KeywordOnly kSummarizeArgs[] = {{"after_kind", false}, {"limit", false}};

// Folds the three outcomes of a single-atom read into Python's terms: an engine error is raised,
// an empty optional becomes None, and a found atom is moved into its hit object.
PyObject* optional_hit(Result<std::optional<mem::UnsealedAtom>, mem::MemoryError> hit) {
  if (!hit) return raise(memory_error_to_py(hit.error()));
  if (!*hit) Py_RETURN_NONE;
  // The first dereference opens the Result and the second the optional, so both tests above have
  // to come before it.
  return atom_hit_into_py(std::move(**hit));
}

// A dict of the given items in order; takes every value's reference, even on
// failure.
template <std::size_t N>
PyObject* dict_of(const std::pair<const char*, PyObject*> (&items)[N]) {
  PyRef dict = PyRef::steal(PyDict_New());
  bool ok = static_cast<bool>(dict);
  // The loop runs on after a failure because each remaining value still has to be owned, and so
  // released, once. The short-circuit on ok stops further dictionary calls, and a null value,
  // meaning its constructor failed, turns ok false as well. PyDict_SetItemString takes its own
  // reference, so dropping owned leaves the entry alive.
  for (const auto& [key, value] : items) {
    PyRef owned = PyRef::steal(value);
    ok = ok && owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  return ok ? dict.release() : nullptr;
}

// All six values are created before any is checked; a null among them is caught in dict_of. The
// kind is passed with its length, so an embedded NUL does not cut it short, but bytes that are not
// valid UTF-8 make the conversion fail.
PyObject* kind_summary_to_dict(const mem::KindSummary& s) {
  const std::pair<const char*, PyObject*> items[] = {
      {"kind", PyUnicode_FromStringAndSize(s.kind.data(), static_cast<Py_ssize_t>(s.kind.size()))},
      {"count", PyLong_FromUnsignedLongLong(s.count)},
      {"earliest", PyLong_FromLongLong(s.earliest)},
      {"latest", PyLong_FromLongLong(s.latest)},
      {"avg_importance", PyFloat_FromDouble(s.avg_importance)},
      {"avg_confidence", PyFloat_FromDouble(s.avg_confidence)},
  };
  return dict_of(items);
}

PyObject* summary_page_to_dict(const mem::KindSummaryPage& page) {
  PyRef kinds = PyRef::steal(list_of(page.kinds, kind_summary_to_dict));
  if (!kinds) return nullptr;
  PyRef total = PyRef::steal(PyLong_FromUnsignedLongLong(page.total));
  // A page without a next kind yields None under next_after_kind, so the key is present either way
  // and callers can read it without a membership test.
  PyRef next = page.next_after_kind
                   ? PyRef::steal(PyUnicode_FromStringAndSize(
                         page.next_after_kind->data(),
                         static_cast<Py_ssize_t>(page.next_after_kind->size())))
                   : PyRef::steal(Py_NewRef(Py_None));
  PyRef dict = PyRef::steal(PyDict_New());
  // The three null tests come first so that short-circuiting keeps a null pointer out of the
  // dictionary calls. Each insertion adds its own reference, and the PyRefs drop theirs on both
  // the success and the failure path.
  if (!total || !next || !dict || PyDict_SetItemString(dict.get(), "total", total.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "kinds", kinds.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "next_after_kind", next.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

// Sets the pattern the other calls follow: bind the arguments, borrow the engine, convert
// everything to C++ values while Python objects may be touched, run one engine call through
// without_gil, then build the Python result or raise the engine's error.
PyObject* memory_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"fetch", "Memory", kRegionKind, 2, kFetchArgs};
  // The size is the two named parameters plus the four keyword-only ones. A new keyword needs a
  // larger array here as well as a new entry in kFetchArgs.
  PyObject* a[6];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // The borrow lives until the function returns, so it spans the engine call and the conversion of
  // the result.
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  mem::FetchQuery query;
  // limit and newest keep the defaults of FetchQuery when their slot is null. They test for null
  // alone, so an explicit None reaches the extractor, whereas after_id goes through is_absent. The
  // optionals are emplaced first because the extractors write into an existing value.
  if (!extract_str(a[0], "region", region) || !extract_str(a[1], "kind", query.kind.emplace()) ||
      (a[3] != nullptr && !extract_u64(a[3], "limit", query.limit)) ||
      (a[4] != nullptr && !extract_bool(a[4], "newest", query.newest)) ||
      (!is_absent(a[5]) && !extract_i64(a[5], "after_id", query.after_id.emplace()))) {
    return nullptr;
  }
  // The filter is emplaced only when one was given, so an empty optional tells the engine that
  // there is no filter.
  if (!is_absent(a[2]) && !py_to_json(a[2], query.payload_filter.emplace())) return nullptr;
  // The lambda captures C++ locals by reference and touches no Python object, which is what allows
  // it to run without the GIL.
  auto hits = without_gil(self, [&](mem::Memory& engine) { return engine.fetch(region, query); });
  if (!hits) return raise(memory_error_to_py(hits.error()));
  return atom_hits_to_list(std::move(*hits));
}

PyObject* memory_fetch_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kw) {
  static constexpr ArgSpec spec{"fetch_one", "Memory", kRegionAtomId, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::int64_t id = 0;
  if (!extract_str(a[0], "region", region) || !extract_i64(a[1], "atom_id", id)) return nullptr;
  // An id that yields no atom is not an error here: the empty optional comes back to Python as
  // None.
  return optional_hit(
      without_gil(self, [&](mem::Memory& engine) { return engine.fetch_one(region, id); }));
}

PyObject* memory_fetch_last(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  static constexpr ArgSpec spec{"fetch_last", "Memory", kRegionKind, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::string kind;
  if (!extract_str(a[0], "region", region) || !extract_str(a[1], "kind", kind)) return nullptr;
  return optional_hit(
      without_gil(self, [&](mem::Memory& engine) { return engine.fetch_last(region, kind); }));
}

PyObject* memory_fetch_by_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  static constexpr ArgSpec spec{"fetch_by_ids", "Memory", kRegionIds, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  if (!extract_str(a[0], "region", region) || !extract_i64_list(a[1], "ids", ids)) return nullptr;
  auto hits = without_gil(
      self, [&](mem::Memory& engine) { return engine.fetch_by_ids(region, ids); });
  if (!hits) return raise(memory_error_to_py(hits.error()));
  return optional_atom_hits_to_list(std::move(*hits));
}

// region and since_micros are required, while after_kind and limit can be given by keyword only.
// An absent after_kind leaves the optional empty, and an absent limit keeps the default of
// SummaryQuery.
PyObject* memory_summarize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kw) {
  static constexpr ArgSpec spec{"summarize", "Memory", kSummarize, 2, kSummarizeArgs};
  PyObject* a[4];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  mem::SummaryQuery query;
  if (!extract_str(a[0], "region", region) ||
      !extract_i64(a[1], "since_micros", query.since_micros) ||
      (!is_absent(a[2]) && !extract_str(a[2], "after_kind", query.after_kind.emplace())) ||
      (a[3] != nullptr && !extract_u64(a[3], "limit", query.limit))) {
    return nullptr;
  }
  auto page = without_gil(
      self, [&](mem::Memory& engine) { return engine.summarize(region, query); });
  if (!page) return raise(memory_error_to_py(page.error()));
  return summary_page_to_dict(*page);
}

PyObject* memory_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"forget", "Memory", kForget, 2, {}};
  PyObject* a[4];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  // Both flags start false, so a plain forget(region, ids) neither forces nor cascades.
  bool force = false;
  bool cascade = false;
  if (!extract_str(a[0], "region", region) || !extract_i64_list(a[1], "ids", ids) ||
      (a[2] != nullptr && !extract_bool(a[2], "force", force)) ||
      (a[3] != nullptr && !extract_bool(a[3], "cascade_dependents", cascade))) {
    return nullptr;
  }
  // The flag picks one of two engine calls with the same arguments; both must return the same
  // result type for the conditional to compile and for the receipt code below to serve both.
  auto receipt = without_gil(self, [&](mem::Memory& engine) {
    return cascade ? engine.forget_with_dependents(region, ids, force)
                   : engine.forget(region, ids, force);
  });
  if (!receipt) return raise(memory_error_to_py(receipt.error()));
  // The engine has finished deleting before the receipt is converted, so an interruption at this
  // stage cannot undo anything. The text passed along tells the caller which effect already took
  // place.
  return note_effect_if_interrupted(erasure_receipt_into_py(receipt_record_of(std::move(*receipt))),
                                    "the atoms were forgotten");
}

PyObject* memory_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"verify", "Memory", kRegionIds, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  if (!extract_str(a[0], "region", region) || !extract_i64_list(a[1], "ids", ids)) return nullptr;
  auto attested = without_gil(
      self, [&](mem::Memory& engine) { return engine.verify(region, ids); });
  if (!attested) return raise(memory_error_to_py(attested.error()));
  // The engine's attestations are first copied into plain records, then each record becomes a
  // Python object.
  return attestations_to_list(attestation_records_of(*attested));
}

PyObject* memory_evict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"evict", "Memory", kEvict, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  if (!extract_str(a[0], "region", region)) return nullptr;
  // The pointer refers to the policy inside the caller's Python object and is not owned here. Null
  // means the argument was refused with an error already set, so nothing is raised on top of it.
  const mem::EvictionPolicy* policy = eviction_policy_of(a[1], "policy");
  if (policy == nullptr) return nullptr;
  // The policy object stays referenced by the argument tuple while the GIL
  // is released, and a policy is never changed after construction.
  auto removed = without_gil(self, [&](mem::Memory& engine) { return engine.evict(region, *policy); });
  if (!removed) return raise(memory_error_to_py(removed.error()));
  return PyLong_FromUnsignedLongLong(*removed);
}

PyObject* memory_evolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // All four parameters are required, so the slots are extracted below without null tests.
  static constexpr ArgSpec spec{"evolve", "Memory", kEvolve, 4, {}};
  PyObject* a[4];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::int64_t atom_id = 0;
  std::uint64_t neighbors = 0;
  double max_distance = 0;
  if (!extract_str(a[0], "region", region) || !extract_i64(a[1], "atom_id", atom_id) ||
      !extract_u64(a[2], "neighbors", neighbors) ||
      !extract_f64(a[3], "max_distance", max_distance)) {
    return nullptr;
  }
  auto outcome = without_gil(self, [&](mem::Memory& engine) {
    // A Python float is a double, so the distance is read as one and narrowed only here. A value
    // such as 0.1 reaches the engine as the nearest float, about 0.10000000149.
    return engine.evolve(region, atom_id, neighbors, static_cast<float>(max_distance));
  });
  if (!outcome) return raise(memory_error_to_py(outcome.error()));
  // As in kind_summary_to_dict, the values are built unchecked and handed to dict_of, which takes
  // over both references.
  const std::pair<const char*, PyObject*> items[] = {
      {"links_added", PyLong_FromUnsignedLongLong(outcome->links_added)},
      {"importance", PyFloat_FromDouble(outcome->importance)},
  };
  return dict_of(items);
}

}  // namespace orvanta::python
