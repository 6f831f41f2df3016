// The atom dict: how a Python dict becomes the engine's AtomInput.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

namespace orvanta::mem {
struct AtomInput;
}

namespace orvanta::python {

// Reads "kind", "text", "payload", "importance", "confidence",
// "created_at", "expires_at", "immutable" and "embedding", in that order,
// from a dict (or dict subclass); other keys are ignored, and None reads as
// absent but for "kind" and "text". The first failing key raises its
// conversion's own exception, which does not name the key. GIL held.
bool parse_atom_dict(PyObject* dict, mem::AtomInput& out);

}  // namespace orvanta::python
