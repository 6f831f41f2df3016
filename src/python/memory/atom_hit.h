// AtomHit: one fetched or recalled atom, held by value; every property
// builds a new Python value on each read.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

#include <optional>
#include <vector>

namespace orvanta::mem {
struct UnsealedAtom;
}

namespace orvanta::python {

PyTypeObject* atom_hit_type();
// A new AtomHit holding `hit`; nullptr with the error set.
PyObject* atom_hit_into_py(mem::UnsealedAtom hit);
// A new list with one AtomHit per hit, in order.
PyObject* atom_hits_to_list(std::vector<mem::UnsealedAtom> hits);
// The same with None where a hit is absent.
PyObject* optional_atom_hits_to_list(std::vector<std::optional<mem::UnsealedAtom>> hits);

}  // namespace orvanta::python
