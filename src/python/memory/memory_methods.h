// The Memory methods that live outside memory_object.cpp, and the frame they
// share: a shared borrow of the object, then one engine call with the GIL
// released under the call's own engine reference.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <memory>
#include <utility>

#include "python/call_frame.h"
#include "python/classes.h"
#include "python/signal_watch.h"

namespace orvanta {
class DatabaseCore;
namespace mem {
class Memory;
}
}  // namespace orvanta

namespace orvanta::python {

// The shared borrow of a Memory object (empty with the borrow error set).
Borrow memory_borrow(PyObject* memory);
// The database core a memory engine works on.
const DatabaseCore* core_of(const mem::Memory& engine) noexcept;

// Runs `work(engine)` with the GIL released, holding its own engine reference
// so that the object may go meanwhile; the reference is dropped before the
// GIL comes back (it may be the last one).
template <class Work>
auto without_gil(PyObject* self, Work&& work) {
  std::shared_ptr<mem::Memory> held = memory_engine_of(self);
  const SignalWatch watch(core_of(*held), CallKind::Engine);
  return run_without_gil([&] {
    auto result = work(*held);
    held.reset();
    return result;
  });
}

// Fast-call bodies (self, args, nargs, kwnames).
#define ORVANTA_MEMORY_METHOD(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw)
ORVANTA_MEMORY_METHOD(memory_recall);
ORVANTA_MEMORY_METHOD(memory_recall_mmr);
ORVANTA_MEMORY_METHOD(memory_preflight_mmr);
ORVANTA_MEMORY_METHOD(memory_profile);
ORVANTA_MEMORY_METHOD(memory_count);
ORVANTA_MEMORY_METHOD(memory_fetch);
ORVANTA_MEMORY_METHOD(memory_fetch_one);
ORVANTA_MEMORY_METHOD(memory_fetch_last);
ORVANTA_MEMORY_METHOD(memory_fetch_by_ids);
ORVANTA_MEMORY_METHOD(memory_summarize);
ORVANTA_MEMORY_METHOD(memory_forget);
ORVANTA_MEMORY_METHOD(memory_evict);
ORVANTA_MEMORY_METHOD(memory_evolve);
ORVANTA_MEMORY_METHOD(memory_remember_if_absent_keyed_batch);
ORVANTA_MEMORY_METHOD(memory_verify);
ORVANTA_MEMORY_METHOD(memory_remember_batch);
ORVANTA_MEMORY_METHOD(memory_remember_if_absent_keyed);
ORVANTA_MEMORY_METHOD(memory_remember_replacing_keyed);
ORVANTA_MEMORY_METHOD(memory_remember_replacing_keyed_batch);
ORVANTA_MEMORY_METHOD(memory_update_atom_payload);
ORVANTA_MEMORY_METHOD(memory_create_encrypted_region);
ORVANTA_MEMORY_METHOD(memory_attach_existing_region);
ORVANTA_MEMORY_METHOD(memory_reclassify_region);
ORVANTA_MEMORY_METHOD(memory_reembed_region);
ORVANTA_MEMORY_METHOD(memory_ann_cache_status);
ORVANTA_MEMORY_METHOD(memory_persist_ann_index);
#undef ORVANTA_MEMORY_METHOD

}  // namespace orvanta::python
