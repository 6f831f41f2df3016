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

}  // namespace orvanta::python
