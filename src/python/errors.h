// The nine exception classes of the module and the mapping of engine errors
// to them.
//
// Layer: python. A mapped error is a PendingError: the class selector and the
// engine error's display text, built without the GIL; the interpreter makes
// the instance (the class called with the message) only when it is raised.
#pragma once

#include "python/py_compat.h"

#include "python/pending_error.h"

namespace orvanta::python {

// Sets the pending error as the current Python exception (GIL held); returns
// nullptr for `return raise(...)` in bodies.
PyObject* raise(const PendingError& error) noexcept;

// The base class and the class of each kind, created on first use (GIL held);
// nullptr with an exception set when the interpreter refuses.
PyObject* orvanta_error_class() noexcept;
PyObject* exception_class(ExceptionKind kind) noexcept;

// Creates all nine in registration order; false with an exception set.
bool create_exception_classes() noexcept;

}  // namespace orvanta::python
