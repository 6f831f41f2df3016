/*
 * Turns NumPy arguments into plain C++ values in three steps that must run in order:
 * is_numpy_array loads the C API and recognises the array, is_f32_vector_array checks its shape
 * and dtype, and extract_f32_vector copies it. The later two use the API table and array macros
 * without checks of their own, so calling them first would go through an unset table. Parsing a
 * metric name is independent of this.
 */
#include "python/numpy_vector.h"

// Must stand before the NumPy include to take effect; it hides the deprecated API, so array fields
// are read through accessors.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "vector/ann_index.h"

namespace orvanta::python {

namespace {

enum class ApiState { NotLoaded, Loaded, Failed };
ApiState g_state = ApiState::NotLoaded;  // GIL-guarded

// Loads the C API once numpy is in sys.modules. Returns false without an
// exception when numpy is not loaded; false with one when loading failed.
bool numpy_api() {
  // Only Loaded ends the search early, so an array argument that arrives after a later `import
  // numpy` is still recognised.
  if (g_state == ApiState::Loaded) return true;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* numpy = PyDict_GetItemString(modules, "numpy");  // borrowed
  if (numpy == nullptr) return false;
  if (_import_array() < 0) {
    g_state = ApiState::Failed;
    return false;
  }
  g_state = ApiState::Loaded;
  return true;
}

// Masks off the sign and compares with the largest finite float, 0x7F7FFFFF. Infinity is
// 0x7F800000 and NaNs lie above it, so -inf (0xFF800000) is caught too.
bool is_non_finite(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7FFFFFFFu) > 0x7F7FFFFFu;
}

}  // namespace

bool is_numpy_array(PyObject* o) {
  if (!numpy_api()) return false;
  return PyArray_Check(o);
}

bool is_f32_vector_array(PyObject* o) {
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(arr) != 1) return false;
  PyArray_Descr* f32 = PyArray_DescrFromType(NPY_FLOAT32);
  // A byte-swapped float32 is not equivalent, which is what lets extract_f32_vector copy raw
  // bytes.
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(arr), f32) != 0;
  Py_DECREF(f32);
  return equivalent;
}

bool extract_f32_vector(PyObject* array, const char* name, std::vector<float>& out) {
  auto* arr = reinterpret_cast<PyArrayObject*>(array);
  const npy_intp n = PyArray_DIM(arr, 0);
  const npy_intp stride = PyArray_STRIDE(arr, 0);
  // A slice such as a[::2] has a stride of 8 bytes and is refused. With fewer than two elements
  // the stride is never used.
  if (n >= 2 && stride != static_cast<npy_intp>(sizeof(float))) {
    PyErr_SetString(PyExc_ValueError, fmt::format("{} must be C-contiguous", name).c_str());
    return false;
  }
  std::vector<float> copy(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(copy.data(), PyArray_DATA(arr), copy.size() * sizeof(float));
  for (float v : copy) {
    if (is_non_finite(v)) {
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("{} contains non-finite values (NaN or inf)", name).c_str());
      return false;
    }
  }
  // Assigned last, so a failure leaves `out` untouched.
  out = std::move(copy);
  return true;
}

// Folds A to Z by hand, independent of the locale: "Cos" gives Cosine, and "L3" is reported as
// 'l3'.
bool parse_vector_metric(std::string_view name, vector::AnnMetric& out) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded == "l2" || folded == "euclidean") {
    out = vector::AnnMetric::L2;
  } else if (folded == "inner" || folded == "inner_product" || folded == "ip" || folded == "dot") {
    out = vector::AnnMetric::Inner;
  } else if (folded == "cosine" || folded == "cos") {
    out = vector::AnnMetric::Cosine;
  } else {
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("unknown metric '{}' (l2|inner|cosine)", folded).c_str());
    return false;
  }
  return true;
}

}  // namespace orvanta::python
