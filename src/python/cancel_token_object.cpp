// The CancelToken class: the Python face of the engine's shared cancellation
// flag. Tripping is a plain atomic store; nothing clears a tripped flag.
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/entries.h"
#include "python/signal_watch.h"

namespace orvanta::python {

namespace {

struct CancelTokenPayload {
  CancelTokenRef flag;
  // The engine's flag while an embedder or reranker callback that was handed
  // this token runs, else null: the engine owns it, so the token only mirrors
  // it for the callback's length and keeps a tripped state afterwards.
  CancelToken* engine_flag = nullptr;

  bool tripped() const noexcept {
    return flag->tripped() || (engine_flag != nullptr && engine_flag->tripped());
  }
  void trip() noexcept {
    flag->trip();
    if (engine_flag != nullptr) engine_flag->trip();
  }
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
  CancelTokenPayload& payload = instance_of<CancelTokenPayload>(self)->payload;
  payload.trip();
  // A call on the main thread obeys a token of its own that follows this one.
  trip_following_calls(payload.flag.get());
  trip_following_calls(payload.engine_flag);
  Py_RETURN_NONE;
}

PyObject* token_check(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<CancelTokenPayload>(self)->borrow);
  if (!b) return nullptr;
  if (instance_of<CancelTokenPayload>(self)->payload.tripped()) {
    PyErr_SetString(PyExc_InterruptedError, "operation interrupted");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* token_is_cancelled(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<CancelTokenPayload>(self)->borrow);
  if (!b) return nullptr;
  return PyBool_FromLong(instance_of<CancelTokenPayload>(self)->payload.tripped());
}

PyObject* token_repr(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<CancelTokenPayload>(self)->borrow);
  if (!b) return nullptr;
  return PyUnicode_FromString(instance_of<CancelTokenPayload>(self)->payload.tripped()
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
  CancelTokenPayload& payload = instance_of<CancelTokenPayload>(token)->payload;
  if (payload.tripped()) payload.flag->trip();
  out = payload.flag;
  return true;
}

PyObject* cancel_token_sharing(const CancelToken& engine_flag) {
  // The engine hands its callbacks a const view of a flag that is itself
  // mutable (a CancelTokenRef's object); tripping it is what a holder may do.
  auto* flag = const_cast<CancelToken*>(&engine_flag);
  return create_instance(cancel_token_type(),
                         CancelTokenPayload{std::make_shared<CancelToken>(), flag});
}

void cancel_token_unshare(PyObject* token) noexcept {
  CancelTokenPayload& payload = instance_of<CancelTokenPayload>(token)->payload;
  if (payload.tripped()) payload.flag->trip();
  payload.engine_flag = nullptr;
}

}  // namespace orvanta::python
