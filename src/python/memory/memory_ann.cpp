// Memory.ann_cache_status and Memory.persist_ann_index: how a region's
// semantic recall is served, and freezing its ANN index into a persisted
// segment. A plaintext region's vectors are indexed by the SQL ANN index of
// its atom table's "embedding" column, which every plaintext region of the
// same dimension and metric shares; an encrypted region's by the engine's
// sealed cache of its own.
#include <optional>
#include <string>

#include "core/database_core.h"
#include "mem/engine.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/sealed_window.h"
#include "python/arg_binder.h"
#include "python/database/ann_dicts.h"
#include "python/database/sql_session.h"
#include "python/errors.h"
#include "python/memory/memory_methods.h"
#include "sql/session/connection.h"

namespace orvanta::python {

namespace {

constexpr const char* kRegion[] = {"region"};
constexpr std::string_view kVectorColumn = "embedding";

// Runs `body(connection, attachment)` on the revalidated region: under the
// key-lifecycle lock for an encrypted region, under its in-use count alone
// for a plaintext one.
template <class Body>
Result<void, mem::MemoryError> on_region(mem::Memory& engine, std::string_view region, Body&& body) {
  ORV_CHECK(mem::check_cancel(engine.core().current_cancel_token()));
  const std::string name = mem::fold_region_name(region);
  const mem::RegionAttachment attachment = ORV_TRY(engine.attachment(name));
  return mem::with_revalidated_region(
      engine, name, attachment,
      [&](sql::session::Connection& connection, mem::LifecycleGuard*) {
        return body(connection, attachment);
      });
}

using Status = std::optional<AnnStatus>;

Result<Status, mem::MemoryError> cache_status(mem::Memory& engine, std::string_view region) {
  Status status;
  ORV_CHECK(on_region(engine, region, [&](sql::session::Connection& connection,
                                          const mem::RegionAttachment& attachment)
                                          -> Result<void, mem::MemoryError> {
    if (!attachment.encrypted()) {
      auto found = connection_ann_cache_status(connection, attachment.atom_table, kVectorColumn);
      if (!found) return std::unexpected(mem::MemoryError(std::move(found).error()));
      status = std::move(*found);
      return {};
    }
    std::optional<mem::SealedCacheSource> source =
        ORV_TRY(mem::sealed_cache_source(engine, attachment));
    if (!source) return {};
    AnnStatus sealed;
    sealed.loaded = source->loaded.has_value();
    if (source->loaded) sealed.segment_b3 = *source->loaded;
    sealed.refusal = std::move(source->refusal);
    status = std::move(sealed);
    return {};
  }));
  return status;
}

// None for an encrypted region, whose sealed segment is not persisted here.
Result<std::optional<AnnManifest>, mem::MemoryError> persist_index(mem::Memory& engine,
                                                                   std::string_view region) {
  std::optional<AnnManifest> manifest;
  ORV_CHECK(on_region(engine, region, [&](sql::session::Connection& connection,
                                          const mem::RegionAttachment& attachment)
                                          -> Result<void, mem::MemoryError> {
    if (attachment.encrypted()) return {};
    ORV_CHECK(mem::check_cancel(engine.core().current_cancel_token()));
    auto stored = connection_persist_ann_index(connection, attachment.atom_table, kVectorColumn);
    if (!stored) return std::unexpected(mem::MemoryError(std::move(stored).error()));
    manifest = *stored;
    return {};
  }));
  return manifest;
}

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
  auto status = without_gil(self, [&](mem::Memory& engine) { return cache_status(engine, region); });
  if (!status) return raise(memory_error_to_py(status.error()));
  if (!*status) Py_RETURN_NONE;
  return ann_cache_status_to_dict(**status, false);
}

PyObject* memory_persist_ann_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  static constexpr ArgSpec spec{"persist_ann_index", "Memory", kRegion, 1, {}};
  Borrow b;
  std::string region;
  if (!region_argument(spec, self, args, nargs, kw, b, region)) return nullptr;
  auto manifest = without_gil(self, [&](mem::Memory& engine) { return persist_index(engine, region); });
  if (!manifest) return raise(memory_error_to_py(manifest.error()));
  if (!*manifest) {
    return raise(new_exception(ExceptionKind::NotSupported,
                               "unsupported: Memory.persist_ann_index over encrypted regions"));
  }
  return segment_manifest_to_dict(**manifest);
}

}  // namespace orvanta::python
