// NumPy vector arguments: recognising arrays, the one-dimensional float32
// check, copying such an array into an owned vector, and metric names.
//
// Layer: python. NumPy's C API is loaded on first use and only once numpy has
// been imported by the program: without numpy in sys.modules no array can
// exist, so the module never imports numpy itself.
#pragma once

#include "python/py_compat.h"

#include <string_view>
#include <vector>

#include <cstddef>
#include <cstdint>

namespace orvanta::vector {
enum class AnnMetric : std::uint8_t;
}

namespace orvanta::python {

// True when `o` is a numpy.ndarray or a subclass. False (no error) when numpy
// is not loaded; false with an exception set only when numpy is loaded but
// its C API cannot be.
bool is_numpy_array(PyObject* o);

// True when `o` is an ndarray with exactly one dimension and a dtype
// equivalent to float32 (by NumPy's rule). `o` must be an ndarray.
bool is_f32_vector_array(PyObject* o);

// Copies a one-dimensional float32 array (checked by the caller) into `out`.
// ValueError "{name} must be C-contiguous" for a stride other than one
// element with two or more elements, "{name} contains non-finite values (NaN
// or inf)" for NaN or an infinity.
bool extract_f32_vector(PyObject* array, const char* name, std::vector<float>& out);

// The metric named by `name` after ASCII lower-casing; ValueError "unknown
// metric '{}' (l2|inner|cosine)" otherwise.
bool parse_vector_metric(std::string_view name, vector::AnnMetric& out);

// ---- array arguments of the vector functions and of VectorIndex ----

// Element types an array argument may be asked to have (by NumPy's dtype
// equivalence rule).
enum class ArrayItem : std::uint8_t { F32, I64, U32 };

// A read-only view of a one- or two-dimensional array in logical order:
// strides are in bytes and may be negative or zero. A one-dimensional view
// has cols == 1 and col_stride == 0.
struct ArrayView {
  const char* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;

  template <class T>
  T at(std::size_t row, std::size_t col) const noexcept {
    T v;
    __builtin_memcpy(&v, data + static_cast<std::ptrdiff_t>(row) * row_stride +
                             static_cast<std::ptrdiff_t>(col) * col_stride,
                     sizeof v);
    return v;
  }
  // Row `row` copied into out[0 .. cols): one block copy when contiguous.
  template <class T>
  void copy_row(std::size_t row, T* out) const noexcept {
    const char* first = data + static_cast<std::ptrdiff_t>(row) * row_stride;
    if (cols < 2 || col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
      if (cols > 0) __builtin_memcpy(out, first, cols * sizeof(T));
      return;
    }
    for (std::size_t c = 0; c < cols; ++c) {
      __builtin_memcpy(out + c, first + static_cast<std::ptrdiff_t>(c) * col_stride, sizeof(T));
    }
  }
};

// Checks that `o` is a NumPy array with `ndim` dimensions (1 or 2) of `item`
// and fills `out`; otherwise TypeError naming the argument.
bool array_argument(PyObject* o, const char* name, int ndim, ArrayItem item, ArrayView& out);

// A one-dimensional float32 array argument (TypeError naming it otherwise);
// its elements are copied later by extract_f32_vector.
bool check_f32_vector_argument(PyObject* o, const char* name);

// New one-dimensional NumPy arrays that take over `values` without a copy
// (the buffer is freed when NumPy releases the array).
PyObject* f32_array_from(std::vector<float> values);
PyObject* u64_array_from(std::vector<std::uint64_t> values);

}  // namespace orvanta::python
