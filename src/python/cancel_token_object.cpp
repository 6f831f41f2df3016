// The CancelToken class: the Python face of the engine's shared cancellation
// flag. Tripping is a plain atomic store; nothing clears a tripped flag.
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/entries.h"

namespace orvanta::python {

namespace {

struct CancelTokenPayload {
  CancelTokenRef flag;
};

using Self = Instance<CancelTokenPayload>;

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr ArgSpec spec{"__new__", "CancelToken", {}, 0, {}};
  PyObject* slots[1];
  if (!bind_tuple_dict(spec, args, kwargs, slots)) return nullptr;
  return create_instance(type, CancelTokenPayload{std::make_shared<CancelToken>()});
}

PyObject* token_cancel(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<CancelTokenPayload>(self)->borrow);
  if (!b) return nullptr;
  instance_of<CancelTokenPayload>(self)->payload.flag->trip();
  Py_RETURN_NONE;
}

PyObject* token_check(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<CancelTokenPayload>(self)->borrow);
  if (!b) return nullptr;
  if (instance_of<CancelTokenPayload>(self)->payload.flag->tripped()) {
    PyErr_SetString(PyExc_InterruptedError, "operation interrupted");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* token_is_cancelled(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<CancelTokenPayload>(self)->borrow);
  if (!b) return nullptr;
  return PyBool_FromLong(instance_of<CancelTokenPayload>(self)->payload.flag->tripped());
}

PyObject* token_repr(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<CancelTokenPayload>(self)->borrow);
  if (!b) return nullptr;
  return PyUnicode_FromString(instance_of<CancelTokenPayload>(self)->payload.flag->tripped()
                                  ? "CancelToken(cancelled=true)"
                                  : "CancelToken(cancelled=false)");
}

PyMethodDef methods[] = {
    {"cancel", noargs_method<token_cancel>(), METH_NOARGS,
     "cancel($self)\n--\n\nTrip the flag; every holder sees it at its next poll. A tripped token "
     "stays tripped."},
    {"check", noargs_method<token_check>(), METH_NOARGS,
     "check($self)\n--\n\nRaise InterruptedError if the flag is tripped."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"is_cancelled", &getter_entry<token_is_cancelled>, nullptr,
     "Whether the flag has been tripped.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassRecord record{
    "builtins.CancelToken",
    "CancelToken()\n--\n\nA one-shot cancellation flag that can be tripped from another Python "
    "thread.",
    methods,
    properties,
    &new_entry<token_new>,
    &repr_entry<token_repr>,
    nullptr,
    &dealloc_instance<CancelTokenPayload>,
    static_cast<int>(sizeof(Self)),
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* cancel_token_type() { return class_type(record, g_type); }

bool cancel_token_flag(PyObject* token, const char* name, CancelTokenRef& out) {
  Borrow b = Borrow::shared(instance_of<CancelTokenPayload>(token)->borrow);
  if (!b) {
    add_argument_note(name);
    return false;
  }
  out = instance_of<CancelTokenPayload>(token)->payload.flag;
  return true;
}

}  // namespace orvanta::python
