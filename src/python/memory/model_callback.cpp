#include "python/memory/model_callback.h"

#include <fmt/core.h>

#include "common/identifier.h"
#include "python/arg_binder.h"
#include "python/classes.h"
#include "python/memory/model_adapters.h"

namespace orvanta::python {

CallbackScope::CallbackScope(const CancelToken* cancel) {
  // Once the interpreter finalizes, taking the GIL would end this thread:
  // the callback is refused instead and the engine's work winds down.
  if (_Py_IsFinalizing()) {
    error_ = mem::EmbedError::backend(kFinalizingCallbackText);
    return;
  }
  gil_ = PyGILState_Ensure();
  holds_gil_ = true;
  t_gil_state = _PyThreadState_UncheckedGet();
  // While the GIL is ours, references this thread drops go at once.
  depth_ = std::exchange(entry_depth(), 1);
  if (interrupt_kept()) {
    error_ = mem::EmbedError::interrupted();
    return;
  }
  if (cancel == nullptr) {
    token_ = PyRef::borrow(Py_None);
    return;
  }
  token_ = PyRef::steal(cancel_token_sharing(*cancel));
  shared_token_ = static_cast<bool>(token_);
  if (!token_) error_ = mem::EmbedError::backend(take_exception_text());
}

CallbackScope::~CallbackScope() {
  if (!holds_gil_) return;
  // Python ended the thread inside the callback: the GIL is gone, and with
  // it every Python call; the token's reference is queued.
  if (gil_withdrawn()) return;
  if (shared_token_) cancel_token_unshare(token_.get());
  token_ = PyRef();
  // Never left pending on an engine thread; an interrupt of a callback whose
  // failures are discarded is still kept for its entry.
  if (PyErr_Occurred() && !keep_pending_interrupt()) PyErr_Clear();
  entry_depth() = depth_;
  PyGILState_Release(gil_);
}

std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_tb = PyRef::steal(tb);
  if (!owned_value) return "<unknown error>";
  std::string text = type_name_of(owned_value.get()) + ": ";
  PyRef str = PyRef::steal(PyObject_Str(owned_value.get()));
  const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    text += "<exception str() failed>";
  } else {
    text += utf8;
  }
  // An interrupt is kept for the entry; its text may still land in a trace.
  PyErr_Restore(owned_type.release(), owned_value.release(), owned_tb.release());
  if (!keep_pending_interrupt()) PyErr_Clear();
  return text;
}

mem::EmbedError embed_error_from_py() {
  if (keep_pending_interrupt() || PyErr_ExceptionMatches(PyExc_InterruptedError)) {
    PyErr_Clear();
    return mem::EmbedError::interrupted();
  }
  return mem::EmbedError::backend(take_exception_text());
}

PyObject* texts_to_list(mem::TextList texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

bool sequence_to_floats(PyObject* o, std::vector<float>& out) {
  PyRef items;
  if (!sequence_items(o, items)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    const double d = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) return false;
    out.push_back(static_cast<float>(d));
  }
  return true;
}

bool lookup_attribute(PyObject* object, const char* name, PyRef& out) {
  out = PyRef::steal(PyObject_GetAttrString(object, name));
  if (out) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

PyRef str_attribute(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (value && !PyUnicode_Check(value.get())) {
    const std::string msg =
        fmt::format("'{}' object cannot be converted to 'str'", type_name_of(value.get()));
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return PyRef();
  }
  return value;
}

bool trimmed_model_id(PyObject* text, std::string& out) {
  PyRef stripped = PyRef::steal(PyObject_CallMethod(text, "strip", nullptr));
  if (!stripped) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(stripped.get(), &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool parse_embedding_metric(std::string_view name, mem::EmbeddingMetric& out) {
  const std::string lower = ascii_lowercase(name).to_string();
  if (lower == "cosine" || lower == "cos") {
    out = mem::EmbeddingMetric::Cosine;
  } else if (lower == "l2" || lower == "euclidean") {
    out = mem::EmbeddingMetric::L2;
  } else if (lower == "inner" || lower == "ip" || lower == "dot" || lower == "inner_product") {
    out = mem::EmbeddingMetric::Inner;
  } else {
    const std::string msg = fmt::format("unknown embedding metric '{}' (cosine|l2|inner)", lower);
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return false;
  }
  return true;
}

}  // namespace orvanta::python
