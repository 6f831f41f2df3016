// EvictionPolicy: an opaque selective-forgetting policy for Memory.evict,
// made only by its static constructors.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

namespace orvanta::mem {
struct EvictionPolicy;
}

namespace orvanta::python {

PyTypeObject* eviction_policy_type();
// The policy an EvictionPolicy instance holds; TypeError (with the argument
// note for `name`) and nullptr for any other object.
const mem::EvictionPolicy* eviction_policy_of(PyObject* o, const char* name);

}  // namespace orvanta::python
