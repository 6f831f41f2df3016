// Conversion of values between Python and SQL, and the JSON bridge.
//
// Layer: python. Every function runs with the GIL held and never releases it.
// Failures set the Python exception and return false / nullptr.
#pragma once

#include "python/py_compat.h"

#include <string>
#include <vector>

#include "sql/value/value.h"

namespace orvanta::sql {
class JsonValue;
class SqlError;
}  // namespace orvanta::sql

namespace orvanta::python {

// One parameter object as an SQL value, by the ordered tests of the module's
// parameter rules (None, bool, numpy bool, datetime, date, time, float32
// vector, __index__, float, str, bytes, list, dict; anything else refused).
bool py_to_sql_param(PyObject* o, sql::Value& out);

// The `params` argument of execute/query: any sequence but a str, converted
// item by item; the first failing item's exception is raised unchanged.
// Refusals of the argument itself carry the note naming `params`.
bool params_to_sql(PyObject* params, std::vector<sql::Value>& out);

PyObject* sql_value_to_py(const sql::Value& v);
PyObject* row_to_tuple(const sql::Row& row);
// Pairs the i-th name with the i-th cell up to the shorter list; a repeated
// name keeps the later cell.
PyObject* row_to_dict(const std::vector<std::string>& columns, const sql::Row& row);

// JSON crosses as text through the interpreter's json module.
PyObject* json_to_py(const sql::JsonValue& v);
bool py_to_json(PyObject* o, sql::JsonValue& out);

// Raises DataError with the JSON reader's or writer's message.
void raise_json_error(const sql::SqlError& error);

}  // namespace orvanta::python
