// The administration methods of Database (storage statistics, integrity
// check, backup, compaction, passphrase and key-backup operations, audit
// verification) and what they need of the Database object.
//
// Layer: python. The methods are thin frames over engine operations: they
// never take the handle's connection lock and release the GIL around
// everything but the statistics and the audit path.
#pragma once

#include "python/py_compat.h"

#include <memory>
#include <span>

#include "python/call_frame.h"

namespace orvanta::python {

struct DatabaseHandle;

// The method records, appended to the Database class's own.
std::span<const PyMethodDef> database_admin_methods();

// From database_object.cpp: a call's borrow of the object (empty, with
// ProgrammingError set, while another thread closes it), and its handle after
// the thread check (nullptr with ProgrammingError set when called on another
// thread or after close).
Borrow database_call_borrow(PyObject* self);
std::shared_ptr<DatabaseHandle> database_checked_handle(PyObject* self);

}  // namespace orvanta::python
