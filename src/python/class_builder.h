// Type objects of the module's classes: one record per class, built into a
// heap type by PyType_FromSpec on first use and cached for the process.
//
// Layer: python. Every class is final (no base-type flag), has no instance
// dict and no weak references, and is named "builtins.<Name>"; it is a GC
// container only when built with GC slots. A class without tp_new cannot be
// instantiated from Python.
#pragma once

#include "python/py_compat.h"

#include <new>
#include <utility>

#include "python/call_frame.h"

namespace orvanta::python {

struct ClassRecord {
  const char* spec_name;   // "builtins.<Name>": a literal (the type keeps the pointer)
  const char* doc;         // "Name(params)\n--\n\n..." where the class has a constructor
  PyMethodDef* methods;    // terminated by a zero entry, or nullptr
  PyGetSetDef* properties; // terminated by a zero entry, or nullptr
  newfunc tp_new;          // nullptr: no constructor
  reprfunc tp_repr;
  lenfunc mp_length;
  destructor dealloc;
  int basic_size;
};

// The cycle collector's slots of a class whose instances hold references
// that may lead back to them. Its record's dealloc is dealloc_gc_instance.
struct GcSlots {
  traverseproc traverse;  // visits the type as well (a heap type's instances own a reference to it)
  inquiry clear;
};

// The type object of `record`, created on first use and kept in `cell`; a
// GC container when `gc` is given. A failure to create it is a broken
// invariant (InternalError).
PyTypeObject* class_type(const ClassRecord& record, PyTypeObject*& cell, const GcSlots* gc = nullptr);

// An instance: the header, the class's payload, then its borrow counter.
template <class T>
struct Instance {
  PyObject_HEAD
  T payload;
  BorrowCounter borrow;
};

template <class T>
Instance<T>* instance_of(PyObject* self) noexcept {
  return reinterpret_cast<Instance<T>*>(self);
}

// A new instance of exactly `type` holding `payload`, or nullptr with the
// interpreter's error set (the payload is then dropped).
template <class T>
PyObject* create_instance(PyTypeObject* type, T payload) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  auto* inst = instance_of<T>(o);
  new (&inst->payload) T(std::move(payload));
  new (&inst->borrow) BorrowCounter(0);
  return o;
}

// The destruction routine of class T: releases the payload, then frees the
// object (and the reference the instance held on its heap type).
template <class T>
void dealloc_instance(PyObject* self) noexcept {
  destruction_guard([&] {
    PyTypeObject* type = Py_TYPE(self);
    auto* inst = instance_of<T>(self);
    inst->payload.~T();
    inst->borrow.~BorrowCounter();
    type->tp_free(self);
    Py_DECREF(type);
  });
}

// Visits, through the collector's `visit`, the objects that `holder` (an
// engine object with visit_held_objects, common/held_objects.h) reports.
template <class Holder>
int visit_held_objects_of(const Holder& holder, visitproc visit, void* arg) {
  struct Visit {
    visitproc visit;
    void* arg;
  } v{visit, arg};
  return holder.visit_held_objects(
      [](void* object, void* context) {
        const Visit& v = *static_cast<const Visit*>(context);
        return v.visit(static_cast<PyObject*>(object), v.arg);
      },
      &v);
}

// The destruction routine of a GC container class T: out of the collector's
// sight first, then as dealloc_instance.
template <class T>
void dealloc_gc_instance(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  dealloc_instance<T>(self);
}

}  // namespace orvanta::python
