// The QueryResult class: an immutable snapshot of one statement's columns and
// rows. Cells are converted to Python again on every access.
#include <string>

#include "common/memory_guard.h"

#include "python/class_builder.h"
#include "python/classes.h"
#include "python/database/value_conversion.h"
#include "python/errors.h"
#include "python/pending_error.h"
#include "python/entries.h"
#include "python/memory/memory_records.h"

namespace orvanta::python {

namespace {

using Self = Instance<RowSet>;

// Takes no borrow of its own, so every caller here first holds a shared borrow and keeps it for as
// long as it uses the returned reference.
RowSet& rows_of(PyObject* self) { return instance_of<RowSet>(self)->payload; }

PyObject* result_columns(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<RowSet>(self)->borrow);
  if (!b) return nullptr;
  const auto& columns = rows_of(self).columns;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(columns.size()));
  // A null list, from a failed PyList_New, skips the loop and is returned as the error. When a
  // name cannot be decoded, Py_CLEAR drops the names stored so far and the same null goes out with
  // the exception pending.
  for (std::size_t i = 0; list != nullptr && i < columns.size(); ++i) {
    PyObject* name = PyUnicode_FromStringAndSize(columns[i].data(),
                                                 static_cast<Py_ssize_t>(columns[i].size()));
    if (name == nullptr) {
      Py_CLEAR(list);
      break;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
  }
  return list;
}

// Shared loop behind rows and to_dicts. The convert callable gets the whole set, for the column
// names, and one row; it returns a new reference, or null with a Python exception set, which ends
// the conversion.
template <class Convert>
PyObject* convert_rows(PyObject* self, Convert convert) {
  Borrow b = Borrow::shared(instance_of<RowSet>(self)->borrow);
  if (!b) return nullptr;
  const RowSet& set = rows_of(self);
  // Python's objects for a result take several times the engine's bytes:
  // the conversion is watched as a statement is, so that it ends with the
  // engine's memory error rather than with the process killed.
  const StatementMemoryGuard guard;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(set.rows.size()));
  for (std::size_t i = 0; list != nullptr && i < set.rows.size(); ++i) {
    // Polled once before each row, so a stop takes effect between rows and a row already begun is
    // finished. The partial list is released before the error is built, which gives its memory
    // back first.
    if (memory_guard_stops()) [[unlikely]] {
      Py_CLEAR(list);
      return raise(sql_error_to_py(sql::SqlError(sql::SqlError::OutOfMemory{})));
    }
    PyObject* row = convert(set, set.rows[i]);
    if (row == nullptr) {
      Py_CLEAR(list);
      break;
    }
    // PyList_SET_ITEM takes over the reference to row, so there is no decref here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
  }
  return list;
}

PyObject* result_rows(PyObject* self) {
  return convert_rows(self, [](const RowSet&, const sql::Row& row) { return row_to_tuple(row); });
}

PyObject* result_to_dicts(PyObject* self) {
  return convert_rows(self, [](const RowSet& set, const sql::Row& row) {
    return row_to_dict(set.columns, row);
  });
}

// The length is the row count. A refused borrow gives -1, the error value of the length slot,
// because 0 would read as an empty result.
Py_ssize_t result_len(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<RowSet>(self)->borrow);
  if (!b) return -1;
  return static_cast<Py_ssize_t>(rows_of(self).rows.size());
}

// Shows the column names and only the number of rows, so no cell is converted however large the
// result is. A set of three rows ends in "], rows=3)".
PyObject* result_repr(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<RowSet>(self)->borrow);
  if (!b) return nullptr;
  const RowSet& set = rows_of(self);
  std::string text = "QueryResult(columns=[";
  for (std::size_t i = 0; i < set.columns.size(); ++i) {
    if (i > 0) text += ", ";
    text += repr_quoted(set.columns[i]);
  }
  text += "], rows=" + std::to_string(set.rows.size()) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef methods[] = {
    {"to_dicts", noargs_method<result_to_dicts>(), METH_NOARGS,
     "to_dicts($self)\n--\n\nRows as a list of `{column: value}` dicts."},
    {nullptr, nullptr, 0, nullptr},
};

// Neither property has a setter, so assigning to one raises AttributeError. Each read builds a new
// list, and a caller that changes it leaves the snapshot as it was.
PyGetSetDef properties[] = {
    {"columns", &getter_entry<result_columns>, nullptr, nullptr, nullptr},
    {"rows", &getter_entry<result_rows>, nullptr, "Rows as a list of tuples.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassRecord record{
    "builtins.QueryResult",
    "Column names + rows from a query.",
    methods,
    properties,
    nullptr,
    &repr_entry<result_repr>,
    &len_entry<result_len>,
    &dealloc_instance<RowSet>,
    static_cast<int>(sizeof(Self)),
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* query_result_type() { return class_type(record, g_type); }

PyObject* query_result_into_py(RowSet rows) {
  return create_instance(query_result_type(), std::move(rows));
}

}  // namespace orvanta::python
