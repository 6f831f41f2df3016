// Entry wrappers: the functions the interpreter calls for each method,
// property, constructor and slot. Each does nothing but hand its body and raw
// arguments to the entry guard (call_frame.h).
//
// Layer: python.
#pragma once

#include "python/call_frame.h"

namespace orvanta::python {

using FastBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
using UnaryBody = PyObject* (*)(PyObject* self);
using NewBody = PyObject* (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using LenBody = Py_ssize_t (*)(PyObject* self);

// METH_FASTCALL | METH_KEYWORDS (module functions receive the module as self).
template <FastBody Body>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] { return Body(self, args, nargs, kwnames); });
}

// METH_NOARGS.
template <UnaryBody Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard([&] { return Body(self); });
}

// Property getter.
template <UnaryBody Body>
PyObject* getter_entry(PyObject* self, void*) {
  return guard([&] { return Body(self); });
}

// tp_repr.
template <UnaryBody Body>
PyObject* repr_entry(PyObject* self) {
  return guard([&] { return Body(self); });
}

// tp_new.
template <NewBody Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] { return Body(type, args, kwargs); });
}

// mp_length: -1 with an exception set on failure.
template <LenBody Body>
Py_ssize_t len_entry(PyObject* self) {
  Py_ssize_t n = -1;
  PyObject* r = guard([&]() -> PyObject* {
    n = Body(self);
    if (n < 0) return nullptr;
    Py_RETURN_NONE;
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return n;
}

// Casts for the method tables.
template <FastBody Body>
inline PyCFunction fast_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<Body>));
}
template <UnaryBody Body>
inline PyCFunction noargs_method() {
  return &noargs_entry<Body>;
}

}  // namespace orvanta::python
