// Helpers of the read-only record classes: a record's value read under a
// shared borrow of its object, and texts and floats as reprs render them.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

#include <string>
#include <string_view>

#include "python/arg_binder.h"
#include "python/class_builder.h"

namespace orvanta::python {

template <class T, class Read>
PyObject* read_record(PyObject* self, Read&& read) {
  Borrow b = Borrow::shared(instance_of<T>(self)->borrow);
  if (!b) return nullptr;
  return read(instance_of<T>(self)->payload);
}

// A copy of the record held by an argument object of `type`: TypeError with
// the note naming `name` for another object.
template <class T>
bool copy_record(PyObject* o, PyTypeObject* type, const char* class_name, const char* name,
                 T& out) {
  if (!check_instance(o, type, class_name, name)) return false;
  Borrow b = Borrow::shared(instance_of<T>(o)->borrow);
  if (!b) return false;
  out = instance_of<T>(o)->payload;
  return true;
}

inline PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

inline const char* bool_text(bool b) { return b ? "true" : "false"; }

// Fixed point with four decimals ("0.5000"); "NaN", "inf", "-inf".
std::string repr_f32_fixed4(float value);
// The shortest text that reads back as `value`, with at least one decimal
// ("0.5", "1.0"), in exponent form ("1e-5", "1.5e16") at magnitudes of 1e16
// and more or below 1e-4; "NaN", "inf", "-inf".
std::string repr_f32_short(float value);

}  // namespace orvanta::python
