// 32-bit float vectors as Python lists of float.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <span>
#include <vector>

namespace orvanta::python {

// A new list of float, each value widened to a double; nullptr on failure.
PyObject* floats_to_list(std::span<const float> values);
// A new list holding one floats_to_list list per vector, in order.
PyObject* vectors_to_list(std::span<const std::vector<float>> vectors);

}  // namespace orvanta::python
