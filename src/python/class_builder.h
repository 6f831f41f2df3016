// Type objects of the module's classes: one record per class, built into a
// heap type by PyType_FromSpec on first use and cached for the process.
//
// Layer: python. Every class is final (no base-type flag), has no instance
// dict and no weak references, is not a GC container, and is named
// "builtins.<Name>". A class without tp_new cannot be instantiated from Python.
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

// The type object of `record`, created on first use and kept in `cell`. A
// failure to create it is a broken invariant (InternalError).
PyTypeObject* class_type(const ClassRecord& record, PyTypeObject*& cell);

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

}  // namespace orvanta::python
