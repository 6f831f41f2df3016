/*
 * Converts a Python dict to an AtomInput field by field, stopping at the first failure with that
 * step's exception pending. The helpers separate three outcomes: a failed look-up, an absent field
 * and a value to convert.
 */
#include "python/memory/atom_dict.h"

#include <string>

#include "mem/atoms/atom_rows.h"
#include "python/arg_binder.h"
#include "python/database/value_conversion.h"
#include "python/memory/model_callback.h"

namespace orvanta::python {

namespace {

// `dict[key]` borrowed; nullptr when absent (false only on a look-up error).
bool lookup(PyObject* dict, const char* key, PyObject*& out) {
  out = PyDict_GetItemString(dict, key);
  return out != nullptr || !PyErr_Occurred();
}

// A required str field: ValueError "atom dict missing '<key>'" when absent.
bool required_text(PyObject* dict, const char* key, std::string& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) {
    PyErr_Format(PyExc_ValueError, "atom dict missing '%s'", key);
    return false;
  }
  // None is not treated as absent here; it goes to str_value like any other value.
  return str_value(value, out);
}

// An optional field: `value` is null for absent or None.
bool optional_value(PyObject* dict, const char* key, PyObject*& value) {
  if (!lookup(dict, key, value)) return false;
  if (value == Py_None) value = nullptr;
  return true;
}

bool micros_value(PyObject* o, std::optional<std::int64_t>& out) {
  const long long v = PyLong_AsLongLong(o);
  // -1 is both a valid number and the error marker, so the error indicator decides. A time of -1
  // microsecond is accepted, while an integer beyond 64 bits raises OverflowError.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

}  // namespace

// Fields are collected in a local value and moved to `out` at the end, so a failed parse leaves
// the caller's object untouched.
bool parse_atom_dict(PyObject* dict, mem::AtomInput& out) {
  mem::AtomInput input;
  if (!required_text(dict, "kind", input.kind) || !required_text(dict, "text", input.text)) {
    return false;
  }
  PyObject* v = nullptr;
  if (!optional_value(dict, "payload", v)) return false;
  // An absent payload and an explicit None both end as JSON null.
  input.payload = sql::JsonValue::null();
  if (v != nullptr && !py_to_json(v, input.payload)) return false;
  // The dict's "importance" is stored in the field named score.
  if (!optional_value(dict, "importance", v) || (v != nullptr && !f32_value(v, input.score))) {
    return false;
  }
  if (!optional_value(dict, "confidence", v) ||
      (v != nullptr && !f32_value(v, input.confidence))) {
    return false;
  }
  if (!optional_value(dict, "created_at", v) ||
      (v != nullptr && !micros_value(v, input.created_at))) {
    return false;
  }
  if (!optional_value(dict, "expires_at", v) ||
      (v != nullptr && !micros_value(v, input.expires_at))) {
    return false;
  }
  if (!optional_value(dict, "immutable", v) || (v != nullptr && !bool_value(v, input.immutable))) {
    return false;
  }
  if (!optional_value(dict, "embedding", v)) return false;
  if (v != nullptr && !sequence_to_floats(v, input.embedding.emplace())) return false;
  out = std::move(input);
  return true;
}

}  // namespace orvanta::python
