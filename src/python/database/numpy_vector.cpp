/*
 * Checks NumPy arrays passed as arguments, copies or views their elements, and wraps result
 * vectors as new arrays. Recognising an array goes through numpy_api, which loads NumPy's function
 * table and records that in g_state, so is_numpy_array must succeed before an object is treated as
 * an array. A float32 vector is checked first and copied later by extract_f32_vector, while
 * array_argument fills a view that points into the array's own memory. Results pass through
 * array_over, where a capsule takes ownership of the buffer.
 */
#include "python/database/numpy_vector.h"

// Has to come before the NumPy include to take effect. It hides the deprecated API, so array
// fields are read through accessors such as PyArray_DIM.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <memory>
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
  if (g_state == ApiState::Loaded) return true;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* numpy = PyDict_GetItemString(modules, "numpy");  // borrowed
  if (numpy == nullptr) return false;
  // Fills the table that PyArray_Check and the other API calls go through; using them before this
  // succeeds would read a null table.
  if (_import_array() < 0) {
    g_state = ApiState::Failed;
    return false;
  }
  g_state = ApiState::Loaded;
  return true;
}

bool is_non_finite(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Dropping the sign bit leaves one comparison with the largest finite float, 0x7F7FFFFF.
  // Negative infinity, 0xFF800000, becomes 0x7F800000 and is caught; NaNs lie higher still.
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
  // This is a new reference and must be released, unlike the borrowed one from PyArray_DESCR.
  PyArray_Descr* f32 = PyArray_DescrFromType(NPY_FLOAT32);
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(arr), f32) != 0;
  Py_DECREF(f32);
  return equivalent;
}

bool extract_f32_vector(PyObject* array, const char* name, std::vector<float>& out) {
  auto* arr = reinterpret_cast<PyArrayObject*>(array);
  const npy_intp n = PyArray_DIM(arr, 0);
  const npy_intp stride = PyArray_STRIDE(arr, 0);
  // With fewer than two elements the stride is never used, so it is ignored. A float32 slice [::2]
  // with two or more elements has stride 8 and is refused.
  if (n >= 2 && stride != static_cast<npy_intp>(sizeof(float))) {
    PyErr_SetString(PyExc_ValueError, fmt::format("{} must be C-contiguous", name).c_str());
    return false;
  }
  std::vector<float> copy(static_cast<std::size_t>(n));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(copy.data(), PyArray_DATA(arr), copy.size() * sizeof(float));
  // Tests the copy, not the array, so the values tested are the ones returned. `out` is replaced
  // only after all pass.
  for (float v : copy) {
    if (is_non_finite(v)) {
      PyErr_SetString(PyExc_ValueError,
                      fmt::format("{} contains non-finite values (NaN or inf)", name).c_str());
      return false;
    }
  }
  out = std::move(copy);
  return true;
}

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

namespace {

const char* item_name(ArrayItem item) {
  switch (item) {
    case ArrayItem::F32: return "float32";
    case ArrayItem::I64: return "int64";
    case ArrayItem::U32: return "uint32";
  }
  return "";
}

int item_type(ArrayItem item) {
  switch (item) {
    case ArrayItem::F32: return NPY_FLOAT32;
    case ArrayItem::I64: return NPY_INT64;
    case ArrayItem::U32: return NPY_UINT32;
  }
  return NPY_VOID;
}

bool wrong_array(PyObject* o, const char* name, int ndim, ArrayItem item) {
  std::string got;
  // An exception already pending means NumPy's API failed to load, so the object is described by
  // its type name instead. Either branch clears pending errors, and the TypeError below replaces
  // them.
  if (PyErr_Occurred() == nullptr && is_numpy_array(o)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    PyObject* dtype = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)));
    const char* text = dtype != nullptr ? PyUnicode_AsUTF8(dtype) : nullptr;
    // `text` points into memory owned by `dtype`, so it is formatted before the reference is
    // dropped.
    got = fmt::format("a {}-dimensional {} array", PyArray_NDIM(arr), text != nullptr ? text : "?");
    Py_XDECREF(dtype);
    PyErr_Clear();
  } else {
    PyErr_Clear();
    PyObject* q = PyType_GetQualName(Py_TYPE(o));
    const char* text = q != nullptr ? PyUnicode_AsUTF8(q) : nullptr;
    got = fmt::format("'{}' object", text != nullptr ? text : Py_TYPE(o)->tp_name);
    Py_XDECREF(q);
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_TypeError,
                  fmt::format("argument '{}': expected a {}-dimensional {} NumPy array, got {}",
                              name, ndim, item_name(item), got)
                      .c_str());
  return false;
}

// The capsule that owns a result buffer handed to NumPy.
template <class T>
void free_buffer(PyObject* capsule) noexcept {
  // The name must equal the one given to PyCapsule_New, or the lookup returns null and the buffer
  // is not freed.
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "orvantadb.buffer"));
}

// `type` must describe exactly T, because NumPy reads the buffer by `type` alone.
template <class T>
PyObject* array_over(std::vector<T> values, int type) {
  if (!numpy_api()) {
    // numpy_api fails without an exception when numpy is not loaded, and a null result needs one
    // set.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "numpy is not loaded");
    return nullptr;
  }
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  npy_intp n = static_cast<npy_intp>(owned->size());
  PyObject* base = PyCapsule_New(owned.get(), "orvantadb.buffer", &free_buffer<T>);
  if (base == nullptr) return nullptr;  // `owned` frees the buffer
  // The capsule owns the vector from here on, so releasing `base` frees it; keeping the unique_ptr
  // would free it twice.
  std::vector<T>* buffer = owned.release();
  PyObject* array = PyArray_SimpleNewFromData(1, &n, type, buffer->data());
  if (array == nullptr) {
    Py_DECREF(base);
    return nullptr;
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), base) < 0) {
    Py_DECREF(array);  // the base reference is stolen even on failure
    return nullptr;
  }
  return array;
}

}  // namespace

bool array_argument(PyObject* o, const char* name, int ndim, ArrayItem item, ArrayView& out) {
  if (!is_numpy_array(o)) return wrong_array(o, name, ndim, item);
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* want = PyArray_DescrFromType(item_type(item));
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(arr), want) != 0;
  Py_DECREF(want);
  // The dimension count is settled before any DIM or STRIDE is read, and `out` is untouched on
  // failure.
  if (PyArray_NDIM(arr) != ndim || !equivalent) return wrong_array(o, name, ndim, item);
  // The view holds no reference, so the array must outlive it. A C-ordered 3 by 4 float32 array
  // gives rows 3, cols 4, row_stride 16 and col_stride 4.
  out.data = static_cast<const char*>(PyArray_DATA(arr));
  out.rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  out.row_stride = PyArray_STRIDE(arr, 0);
  if (ndim == 2) {
    out.cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
    out.col_stride = PyArray_STRIDE(arr, 1);
  } else {
    out.cols = 1;
    out.col_stride = 0;
  }
  return true;
}

bool check_f32_vector_argument(PyObject* o, const char* name) {
  // Only the verdict and the exception matter here; stride and finiteness are left to
  // extract_f32_vector.
  ArrayView unused;
  return array_argument(o, name, 1, ArrayItem::F32, unused);
}

PyObject* f32_array_from(std::vector<float> values) {
  return array_over(std::move(values), NPY_FLOAT32);
}

PyObject* u64_array_from(std::vector<std::uint64_t> values) {
  return array_over(std::move(values), NPY_UINT64);
}

}  // namespace orvanta::python
