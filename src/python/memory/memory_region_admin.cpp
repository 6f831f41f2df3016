// Memory's region administration: creating an encrypted region, attaching
// a stored region to an embedder, relabelling a region's model id and
// re-embedding a region under another model.
#include <memory>
#include <string>

#include "core/database_core.h"
#include "mem/engine.h"
#include "mem/regions/reclassify.h"
#include "mem/regions/reembed_region.h"
#include "python/arg_binder.h"
#include "python/errors.h"
#include "python/memory/memory_methods.h"
#include "python/memory/memory_records.h"
#include "python/memory/model_adapters.h"

namespace orvanta::python {

namespace {

constexpr const char* kNameEmbedder[] = {"name", "embedder"};
constexpr const char* kNameModel[] = {"name", "model_id"};

// Binds (name, embedder), converts the name and wraps the embedder (whose
// refusals are raised unchanged, without a note).
bool name_and_embedder(const ArgSpec& spec, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kw, Borrow& b, std::string& name,
                       std::shared_ptr<mem::Embedder>& embedder) {
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return false;
  b = memory_borrow(self);
  if (!b || !extract_str(a[0], "name", name)) return false;
  embedder = embedder_from_object(a[1]);
  return static_cast<bool>(embedder);
}

}  // namespace

PyObject* memory_create_encrypted_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kw) {
  static constexpr ArgSpec spec{"create_encrypted_region", "Memory", kNameEmbedder, 2, {}};
  Borrow b;
  std::string name;
  std::shared_ptr<mem::Embedder> embedder;
  if (!name_and_embedder(spec, self, args, nargs, kw, b, name, embedder)) return nullptr;
  auto id = without_gil(self, [&](mem::Memory& engine) {
    return engine.create_encrypted_region(name, std::move(embedder));
  });
  if (!id) return raise(memory_error_to_py(id.error()));
  return PyLong_FromLongLong(*id);
}

PyObject* memory_attach_existing_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kw) {
  static constexpr ArgSpec spec{"attach_existing_region", "Memory", kNameEmbedder, 2, {}};
  Borrow b;
  std::string name;
  std::shared_ptr<mem::Embedder> embedder;
  if (!name_and_embedder(spec, self, args, nargs, kw, b, name, embedder)) return nullptr;
  auto id = without_gil(self, [&](mem::Memory& engine) -> Result<std::int64_t, mem::MemoryError> {
    const CancelTokenRef cancel = engine.core().current_cancel_token();
    ORV_CHECK(mem::check_cancel(cancel));
    return engine.attach_existing_region(name, std::move(embedder), cancel, false);
  });
  if (!id) return raise(memory_error_to_py(id.error()));
  return PyLong_FromLongLong(*id);
}

PyObject* memory_reclassify_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  static constexpr ArgSpec spec{"reclassify_region", "Memory", kNameModel, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string name;
  std::string model_id;
  if (!extract_str(a[0], "name", name) || !extract_str(a[1], "model_id", model_id)) return nullptr;
  auto done = without_gil(self, [&](mem::Memory& engine) {
    return mem::reclassify_region(engine.core_ref(), name, model_id);
  });
  if (!done) return raise(memory_error_to_py(done.error()));
  Py_RETURN_NONE;
}

PyObject* memory_reembed_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr ArgSpec spec{"reembed_region", "Memory", kNameEmbedder, 2, {}};
  Borrow b;
  std::string name;
  std::shared_ptr<mem::Embedder> embedder;
  if (!name_and_embedder(spec, self, args, nargs, kw, b, name, embedder)) return nullptr;
  auto report = without_gil(self, [&](mem::Memory& engine) {
    return engine.reembed_region(name, std::move(embedder));
  });
  if (!report) return raise(memory_error_to_py(report.error()));
  return reembed_report_into_py(std::move(*report));
}

}  // namespace orvanta::python
