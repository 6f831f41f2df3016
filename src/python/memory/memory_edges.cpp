/*
 * Translates edges and edge kinds between the engine and Python. A name coming in is lower-cased
 * and parsed, and a failure raises ValueError with the list of kinds. An edge going out becomes a
 * dict, filled through set_item, which settles the ownership of each value.
 */
#include "python/memory/memory_edges.h"

#include <string>

#include "common/identifier.h"
#include "mem/edges/edge_kind.h"
#include "mem/edges/edges.h"
#include "python/call_frame.h"
#include "python/database/value_conversion.h"

namespace orvanta::python {

namespace {

// "causes|contradicts|...|similar_to", from the engine's own names.
std::string edge_kind_choices() {
  std::string choices;
  // Relies on the codes being contiguous, with Causes first and SimilarTo last: a kind added
  // outside that range would be missing from the message.
  for (auto code = static_cast<std::uint8_t>(mem::EdgeKind::Causes);
       code <= static_cast<std::uint8_t>(mem::EdgeKind::SimilarTo); ++code) {
    if (!choices.empty()) choices += '|';
    choices += mem::edge_kind_name(static_cast<mem::EdgeKind>(code));
  }
  return choices;
}

// Sets dict[key] = value, stealing `value`; false with the exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means that creating it failed with the exception set, so callers can pass the
  // creating call directly.
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  // The dict holds its own reference, so this one is dropped whether or not the insertion worked.
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace

bool parse_edge_kind(std::string_view name, mem::EdgeKind& out) {
  const LoweredName lower = ascii_lowercase(name);
  // The engine matches exactly; its own refusal text is replaced by the
  // module's, which lists the choices.
  if (auto kind = mem::parse_edge_kind(lower.view())) {
    out = *kind;
    return true;
  }
  const std::string msg =
      "unknown edge kind '" + lower.to_string() + "' (" + edge_kind_choices() + ")";
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return false;
}

PyObject* edge_to_dict(const mem::Edge& edge) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::string_view kind = mem::edge_kind_name(edge.kind);
  // The chain stops at the first failure, so no later value is created while an exception is
  // pending; `dict` then frees the partly filled dict. None needs Py_NewRef because set_item drops
  // a reference to whatever it is given.
  const bool filled =
      set_item(dict.get(), "src", PyLong_FromLongLong(edge.src)) &&
      set_item(dict.get(), "dst", PyLong_FromLongLong(edge.dst)) &&
      set_item(dict.get(), "kind",
               PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size()))) &&
      set_item(dict.get(), "weight", PyFloat_FromDouble(static_cast<double>(edge.weight))) &&
      set_item(dict.get(), "evidence",
               edge.evidence ? json_to_py(*edge.evidence) : Py_NewRef(Py_None));
  return filled ? dict.release() : nullptr;
}

}  // namespace orvanta::python
