// A Python object as the agent runtime's verifier: `verify` (required),
// `score` and `cross_check` (optional) are looked up at each call; the
// attestation is read once, from `checker_id` and `checker_version`.
//
// Layer: python. Slots are called without the GIL and take it for their own
// length; every Python exception becomes the slot's error text.
#pragma once

#include "python/py_compat.h"

#include <memory>

namespace orvanta::ai {
class Verifier;
}

namespace orvanta::python {

// The verifier over `object` (a new reference). Attested when `checker_id`
// and `checker_version` both read as something other than None (a failed
// look-up counts as absent); then both must be str, else TypeError and
// nullptr. GIL held.
std::shared_ptr<const ai::Verifier> py_verifier(PyObject* object);

// The verifier a new owner (an Agent given a configuration) holds: for a
// Python verifier an adapter of its own over the same object and
// attestation, so that each owner reports its own reference to the cycle
// collector; any other verifier unchanged. GIL held.
std::shared_ptr<const ai::Verifier> verifier_for_new_owner(
    const std::shared_ptr<const ai::Verifier>& verifier);

}  // namespace orvanta::python
