// The MemoryMaintenance class: model-free inventory, reads, verification and
// erasure over the memory data of an open database, without an embedder or
// a region attachment. It holds only a reference to the database core, so
// it works after the Database that made it is closed, from any thread.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/database_core.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/fetch.h"
#include "mem/lifecycle/inventory.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle/verify.h"
#include "mem/memory_schema.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/fork_refusal.h"
#include "python/memory/atom_hit.h"
#include "python/memory/memory_records.h"
#include "python/py_lists.h"
#include "python/signal_watch.h"

namespace orvanta::python {

namespace {

// memory_maintenance_open fills `core` and maintenance_dealloc moves it out. In between,
// borrow_self dereferences it without a test, so the object must be made with a non-null core.
struct MaintenancePayload {
  std::shared_ptr<DatabaseCore> core;
};

using Self = Instance<MaintenancePayload>;

// Runs `work(maintenance)` with the GIL released on a handle of the call's
// own, dropped before the GIL comes back (it may hold the last reference to
// the core, whose release closes the database). The caller holds a shared
// borrow of `self`.
template <class Work>
auto without_gil(PyObject* self, Work&& work) {
  // A unique_ptr rather than a local object, so that the handle can be destroyed at a chosen point
  // inside the lambda and not at the end of this function, when the GIL is held again.
  auto held = std::make_unique<mem::MemoryMaintenance>(instance_of<MaintenancePayload>(self)->payload.core);
  // The watch lives from before the GIL is released until after it is taken back, and so spans the
  // whole engine call. It gets a bare pointer; the reference in the payload of `self` keeps the
  // core alive meanwhile.
  const SignalWatch watch(instance_of<MaintenancePayload>(self)->payload.core.get(), CallKind::Engine);
  return run_without_gil([&] {
    // The result is complete before the handle goes, so it must own its data: `work` may not
    // return anything that points into the handle.
    auto result = work(*held);
    held.reset();
    return result;
  });
}

// The shared borrow of the object; empty with the exception set when it is
// refused or this process is a fork of the core's.
Borrow borrow_self(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<MaintenancePayload>(self)->borrow);
  // The fork test runs only after a successful borrow. Returning a new, empty Borrow gives callers
  // one test, `!b`, for both refusals.
  if (b && refused_in_fork(*instance_of<MaintenancePayload>(self)->payload.core)) return Borrow();
  return b;
}

constexpr const char* kRegion[] = {"region"};
constexpr const char* kRegionKind[] = {"region", "kind"};
constexpr const char* kRegionIds[] = {"region", "ids"};
// `force` is the optional one: the spec in maintenance_forget requires two arguments, so its slot
// is null when the caller leaves it out.
constexpr const char* kForget[] = {"region", "ids", "force"};
// These slots come after the two names of kRegionKind: payload_filter is a[2], limit a[3], newest
// a[4] and after_id a[5]. Adding or moving a name shifts the indices that maintenance_fetch uses.
constexpr KeywordOnly kFetchArgs[] = {
    {"payload_filter", false}, {"limit", false}, {"newest", false}, {"after_id", false}};

PyObject* maintenance_regions(PyObject* self) {
  Borrow b = borrow_self(self);
  if (!b) return nullptr;
  auto listed = without_gil(self, [](mem::MemoryMaintenance& m) { return m.regions(); });
  if (!listed) return raise(memory_error_to_py(listed.error()));
  // The lambda takes each element by mutable reference and moves it out, so `listed` must not be
  // read after this.
  return list_of(*listed, [](mem::RegionIdentity& info) { return region_info_into_py(std::move(info)); });
}

PyObject* maintenance_inventory(PyObject* self) {
  Borrow b = borrow_self(self);
  if (!b) return nullptr;
  auto entries = without_gil(self, [](mem::MemoryMaintenance& m) { return m.inventory(); });
  if (!entries) return raise(memory_error_to_py(entries.error()));
  return list_of(*entries, [](mem::MemoryRegionInventory& entry) {
    return region_inventory_into_py(std::move(entry));
  });
}

PyObject* maintenance_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"count", "MemoryMaintenance", kRegion, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  // The name is copied into a std::string because the engine call below runs without the GIL,
  // where Python objects may not be touched.
  if (!extract_str(a[0], "region", region)) return nullptr;
  // Throughout this class the borrow comes after the arguments are converted, so a bad argument is
  // reported before a refused borrow.
  Borrow b = borrow_self(self);
  if (!b) return nullptr;
  auto counted = without_gil(self, [&](mem::MemoryMaintenance& m) { return m.count_region(region); });
  if (!counted) return raise(memory_error_to_py(counted.error()));
  return PyLong_FromUnsignedLongLong(*counted);
}

PyObject* maintenance_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"fetch", "MemoryMaintenance", kRegionKind, 1, kFetchArgs};
  PyObject* a[6];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  mem::FetchQuery query;
  // kind, payload_filter and after_id default to None and are tested with is_absent. limit and
  // newest are tested for null alone, so an explicit None goes to the converter and is not taken
  // as the default. Each emplace() engages the optional first, to give the converter a place to
  // write; after a failure the half-filled query is simply dropped.
  if (!extract_str(a[0], "region", region) ||
      (!is_absent(a[1]) && !extract_str(a[1], "kind", query.kind.emplace())) ||
      (a[3] != nullptr && !extract_u64(a[3], "limit", query.limit)) ||
      (a[4] != nullptr && !extract_bool(a[4], "newest", query.newest)) ||
      (!is_absent(a[5]) && !extract_i64(a[5], "after_id", query.after_id.emplace()))) {
    return nullptr;
  }
  // The filter is converted last although it sits in a[2], so a wrong limit or after_id is
  // reported before a filter that cannot become JSON.
  if (!is_absent(a[2]) && !py_to_json(a[2], query.payload_filter.emplace())) return nullptr;
  Borrow b = borrow_self(self);
  if (!b) return nullptr;
  auto hits = without_gil(self, [&](mem::MemoryMaintenance& m) { return m.fetch_region(region, query); });
  if (!hits) return raise(memory_error_to_py(hits.error()));
  // The engine pages in ascending id; the newest atoms are handed out newest
  // first, so that a caller paging down from the top reads them in order.
  if (query.newest) std::reverse(hits->begin(), hits->end());
  return atom_hits_to_list(std::move(*hits));
}

// Binds (region, ids, ...) and converts the first two.
bool region_and_ids(PyObject* const* a, std::string& region, std::vector<std::int64_t>& ids) {
  // `a` must already have been through bind_fastcall, with region and ids as its first two slots;
  // maintenance_forget reads its third slot itself.
  return extract_str(a[0], "region", region) && extract_i64_list(a[1], "ids", ids);
}

PyObject* maintenance_fetch_by_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  static constexpr ArgSpec spec{"fetch_by_ids", "MemoryMaintenance", kRegionIds, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  if (!region_and_ids(a, region, ids)) return nullptr;
  Borrow b = borrow_self(self);
  if (!b) return nullptr;
  // Repeated ids are refused before anything is read; no ids need no region.
  if (auto unique = mem::check_unique_ids(ids); !unique) return raise(memory_error_to_py(unique.error()));
  if (ids.empty()) return PyList_New(0);
  auto hits = without_gil(self, [&](mem::MemoryMaintenance& m) { return m.fetch_by_ids(region, ids); });
  if (!hits) return raise(memory_error_to_py(hits.error()));
  return optional_atom_hits_to_list(std::move(*hits));
}

PyObject* maintenance_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"verify", "MemoryMaintenance", kRegionIds, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  if (!region_and_ids(a, region, ids)) return nullptr;
  Borrow b = borrow_self(self);
  if (!b) return nullptr;
  // Repeated or empty ids go to the engine as they are, unlike in maintenance_fetch_by_ids, which
  // settles both before its call.
  auto attested = without_gil(self, [&](mem::MemoryMaintenance& m) { return m.verify(region, ids); });
  if (!attested) return raise(memory_error_to_py(attested.error()));
  return attestations_to_list(attestation_records_of(*attested));
}

PyObject* maintenance_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"forget", "MemoryMaintenance", kForget, 2, {}};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  std::vector<std::int64_t> ids;
  bool force = false;
  // A null slot keeps `force` at false, so forcing always takes an explicit argument.
  if (!region_and_ids(a, region, ids) || (a[2] != nullptr && !extract_bool(a[2], "force", force))) {
    return nullptr;
  }
  Borrow b = borrow_self(self);
  if (!b) return nullptr;
  // By now all arguments are converted and the borrow is held, so a refused argument erases
  // nothing.
  auto receipt = without_gil(self, [&](mem::MemoryMaintenance& m) { return m.forget(region, ids, force); });
  if (!receipt) return raise(memory_error_to_py(receipt.error()));
  return erasure_receipt_into_py(receipt_record_of(std::move(*receipt)));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The defaults in these signatures are only text. Nothing here sets 100 for limit: an omitted
// limit keeps the value a new FetchQuery starts with, so the two have to be changed together.
PyMethodDef methods[] = {
    {"regions", noargs_method<maintenance_regions>(), METH_NOARGS,
     "regions($self)\n--\n\nPersisted region inventory. A row can remain after its content key "
     "was erased."},
    {"inventory", noargs_method<maintenance_inventory>(), METH_NOARGS,
     "inventory($self)\n--\n\nRegion metadata and counts from one key-lifecycle-guarded inventory "
     "pass;\nunreadable rows carry an error."},
    {"count", fast_method<maintenance_count>(), kFast,
     "count($self, region)\n--\n\nCount every live, unexpired atom in a region."},
    {"fetch", fast_method<maintenance_fetch>(), kFast,
     "fetch($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, "
     "after_id=None)\n--\n\nDeterministic, non-semantic fetch without attaching an embedder."},
    {"fetch_by_ids", fast_method<maintenance_fetch_by_ids>(), kFast,
     "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order without "
     "loading an embedder."},
    {"verify", fast_method<maintenance_verify>(), kFast,
     "verify($self, region, ids)\n--\n\nRe-authenticate requested atoms from stored bytes."},
    {"forget", fast_method<maintenance_forget>(), kFast,
     "forget($self, region, ids, force=False)\n--\n\nForget atoms without loading the model that "
     "produced their vectors."},
    {nullptr, nullptr, 0, nullptr},
};

// The core reference may be the last: it goes without the GIL.
void maintenance_dealloc(PyObject* self) {
  destruction_guard([&] {
    // Moving the pointer out leaves the payload's own copy empty, so dealloc_instance has no core
    // to release when it destroys the payload with the GIL held.
    std::shared_ptr<DatabaseCore> core = std::move(instance_of<MaintenancePayload>(self)->payload.core);
    // The GIL is given up only if there is a core to drop.
    if (core) run_without_gil([&] { core.reset(); });
  });
  // This has to come last, since the lambda above still reads the payload.
  dealloc_instance<MaintenancePayload>(self);
}

// The deallocator is maintenance_dealloc and not the plain dealloc_instance, which would release
// the core while holding the GIL and could stall other Python threads while the database closes.
const ClassRecord record{
    "builtins.MemoryMaintenance",
    "Model-free inventory, verification, and erasure over existing memory data.",
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &maintenance_dealloc,
    static_cast<int>(sizeof(Self)),
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* memory_maintenance_type() { return class_type(record, g_type); }

// Checks the schema before making an object, so a failed check raises and no MemoryMaintenance
// exists for that database.
PyObject* memory_maintenance_open(std::shared_ptr<DatabaseCore> core) {
  PyTypeObject* type = memory_maintenance_type();
  auto checked = run_without_gil([&] {
    auto result = mem::check_maintenance_schema(core);
    // `core` is this function's own parameter. Without the reset it would be destroyed on return,
    // with the GIL held; on success it is kept, to be moved into the payload.
    if (!result) core.reset();  // may be the last reference
    return result;
  });
  if (!checked) return raise(memory_error_to_py(checked.error()));
  return create_instance(type, MaintenancePayload{std::move(core)});
}

}  // namespace orvanta::python
