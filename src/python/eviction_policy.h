// EvictionPolicy: an opaque selective-forgetting policy for Memory.evict,
// made only by its static constructors.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

namespace orvanta::python {

PyTypeObject* eviction_policy_type();

}  // namespace orvanta::python
