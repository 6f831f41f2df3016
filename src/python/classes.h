// Accessors of the module's classes (created on first use) and the payloads
// other files of the layer read.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "common/cancel_token.h"
#include "python/database/open_registry.h"
#include "python/database/sql_session.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::mem {
class Memory;
}

namespace orvanta::python {

PyTypeObject* cancel_token_type();
PyTypeObject* database_type();
PyTypeObject* query_result_type();
PyTypeObject* database_options_type();
PyTypeObject* vector_index_type();
PyTypeObject* filter_type();
PyTypeObject* memory_type();
PyTypeObject* memory_maintenance_type();

// A new MemoryMaintenance object over `core` once the database's memory
// tables are found usable (checked with the GIL released); nullptr with the
// exception set otherwise.
PyObject* memory_maintenance_open(std::shared_ptr<DatabaseCore> core);

// A new Memory object holding a reference to `engine`.
PyObject* memory_into_py(std::shared_ptr<mem::Memory> engine);
// The engine of a Memory object (of the class; checked by the caller);
// nullptr with the exception set once the collector cleared the object or in
// a process forked from the engine's (the fork refusal).
std::shared_ptr<mem::Memory> memory_engine_of(PyObject* memory);
// The same as a share, for an owner that holds the Memory object as well and
// reports it to the collector (its traverse visits it every time): the
// collector then counts the share with the Memory's own reference, so that a
// cycle through the engine's models and that owner can be freed. Every copy
// of the result is one share; give no copy to anything the owner does not
// own alone.
std::shared_ptr<mem::Memory> memory_engine_share(PyObject* memory);

// The shared flag of a CancelToken object / the settings of a DatabaseOptions
// object (of the class or a subclass), copied under a shared borrow; false
// with RuntimeError and the note naming parameter `name` when the object is
// exclusively borrowed.
bool cancel_token_flag(PyObject* token, const char* name, CancelTokenRef& out);
bool database_options_of(PyObject* options, const char* name, OpenOptions& out);

// A new CancelToken mirroring the engine's `flag` for the length of one
// callback: tripping either trips both. cancel_token_unshare() ends the
// mirroring (a token the callback kept keeps the tripped state it saw).
PyObject* cancel_token_sharing(const CancelToken& flag);
void cancel_token_unshare(PyObject* token) noexcept;

// A new QueryResult owning `rows`.
PyObject* query_result_into_py(RowSet rows);

// The module function connect; its record lives with the Database class.
extern PyMethodDef connect_function;
// The command-line entry points cli_main and mcp_main.
extern PyMethodDef cli_main_function;
extern PyMethodDef mcp_main_function;

// The module's vector functions (vector_functions.cpp).
extern PyMethodDef vector_l2_squared_function;
extern PyMethodDef vector_inner_product_function;
extern PyMethodDef vector_cosine_function;
extern PyMethodDef vector_distance_function;
extern PyMethodDef vector_normalize_function;

// The process-wide spill settings (spill_settings.cpp).
extern PyMethodDef set_statement_memory_budget_function;
extern PyMethodDef statement_memory_budget_function;
extern PyMethodDef set_spill_directory_function;
extern PyMethodDef spill_directory_function;

}  // namespace orvanta::python
