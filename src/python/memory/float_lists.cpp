/*
 * Builds Python lists from float vectors: vectors_to_list calls floats_to_list for each inner
 * vector, and both fill a list of the final size slot by slot, giving up the whole list at the
 * first failure.
 */
#include "python/memory/float_lists.h"

namespace orvanta::python {

PyObject* floats_to_list(std::span<const float> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) {
      // Slots not filled yet are null, which list deallocation accepts.
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference to `item`, so no decref follows.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* vectors_to_list(std::span<const std::vector<float>> vectors) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(vectors.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    PyObject* item = floats_to_list(vectors[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace orvanta::python
