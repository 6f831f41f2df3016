// A new Python list built from a C++ range in one pass.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

#include <cstddef>

#include "python/call_frame.h"

namespace orvanta::python {

// `convert(item)` for each item of `items`, in order; each returns a new
// reference or nullptr with the error set, which releases the partial list.
template <class Range, class Convert>
PyObject* list_of(Range&& items, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (auto&& item : items) {
    PyObject* value = convert(item);
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, value);
  }
  return list.release();
}

}  // namespace orvanta::python
