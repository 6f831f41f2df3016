// Memory.ann_cache_status and Memory.persist_ann_index: how a region's
// semantic recall is served, and freezing its ANN index into a persisted
// segment (the SQL ANN index that every plaintext region of the atom table's
// shape shares; an encrypted region's own sealed segment).
#include <optional>
#include <string>

#include "mem/engine.h"
#include "python/arg_binder.h"
#include "python/database/ann_dicts.h"
#include "python/database/sql_session.h"
#include "python/errors.h"
#include "python/memory/memory_methods.h"
#include "sql/session/connection.h"

namespace orvanta::python {

namespace {

constexpr const char* kRegion[] = {"region"};

// Binds and converts (region) and takes the borrow.
bool region_argument(const ArgSpec& spec, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kw, Borrow& b, std::string& region) {
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return false;
  b = memory_borrow(self);
  return b && extract_str(a[0], "region", region);
}

}  // namespace

PyObject* memory_ann_cache_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  static constexpr ArgSpec spec{"ann_cache_status", "Memory", kRegion, 1, {}};
  Borrow b;
  std::string region;
  if (!region_argument(spec, self, args, nargs, kw, b, region)) return nullptr;
  auto status = without_gil(self, [&](mem::Memory& engine) { return engine.ann_cache_status(region); });
  if (!status) return raise(memory_error_to_py(status.error()));
  if (!*status) Py_RETURN_NONE;
  // The generation is the engine's own business: the Memory dict leaves it out.
  return ann_cache_status_to_dict(ann_status_of(std::move(**status)), false);
}

PyObject* memory_persist_ann_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  static constexpr ArgSpec spec{"persist_ann_index", "Memory", kRegion, 1, {}};
  Borrow b;
  std::string region;
  if (!region_argument(spec, self, args, nargs, kw, b, region)) return nullptr;
  auto manifest = without_gil(self, [&](mem::Memory& engine) { return engine.persist_ann_index(region); });
  if (!manifest) return raise(memory_error_to_py(manifest.error()));
  return segment_manifest_to_dict(ann_manifest_of(*manifest));
}

}  // namespace orvanta::python
