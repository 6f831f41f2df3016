/*
 * Turns a ClassRecord into a heap type: optional fields that are set become slots, and the flags
 * follow from the GC slots and tp_new. The finished type goes into the caller's cell, so later
 * calls with that cell skip the build.
 */
#include "python/class_builder.h"

#include <string>
#include <vector>

#include "common/internal_error.h"

namespace orvanta::python {

PyTypeObject* class_type(const ClassRecord& record, PyTypeObject*& cell, const GcSlots* gc) {
  if (cell != nullptr) return cell;
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(record.doc)});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(record.dealloc)});
  if (record.methods != nullptr) slots.push_back({Py_tp_methods, record.methods});
  if (record.properties != nullptr) slots.push_back({Py_tp_getset, record.properties});
  if (record.tp_new != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(record.tp_new)});
  if (record.tp_repr != nullptr) {
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(record.tp_repr)});
  }
  if (record.mp_length != nullptr) {
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(record.mp_length)});
  }
  if (gc != nullptr) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(gc->traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(gc->clear)});
  }
  // PyType_FromSpec reads slots up to this zero entry, so it must stay last.
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (gc != nullptr) flags |= Py_TPFLAGS_HAVE_GC;
  // Without this flag the type would inherit object's tp_new, and Python could make an instance
  // whose payload was never constructed.
  if (record.tp_new == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{record.spec_name, record.basic_size, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    // Prints the pending Python exception first, since the message below carries only the class
    // name.
    PyErr_WriteUnraisable(nullptr);
    const std::string name(record.spec_name);
    // "builtins.CancelToken" gives "CancelToken"; with no dot, npos + 1 wraps to 0 and keeps the
    // whole name.
    unreachable("failed to create type object for `" + name.substr(name.rfind('.') + 1) + "`");
  }
  cell = reinterpret_cast<PyTypeObject*>(type);
  return cell;
}

}  // namespace orvanta::python
