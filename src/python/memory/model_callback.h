// What the embedder and reranker adapters share: acceptance of the declared
// attributes, and the frame of a callback made from an engine thread.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "mem/embed_error.h"
#include "mem/model_interfaces.h"
#include "python/call_frame.h"

namespace orvanta::python {

// The GIL and the token object for one callback: takes the GIL
// (PyGILState_Ensure) on construction and gives it back on destruction; the
// token object (None without an engine token) mirrors the engine's flag
// until the scope ends.
class CallbackScope {
 public:
  explicit CallbackScope(const CancelToken* cancel);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // False when the token object could not be made, when an interrupt is
  // kept for the entry (interrupted()) or when the interpreter finalizes;
  // error() then says why.
  bool ready() const noexcept { return static_cast<bool>(token_); }
  // No Python code may run: an earlier callback of the entry was
  // interrupted, or the interpreter finalizes (the GIL was not taken).
  bool interrupted() const noexcept { return !holds_gil_ || interrupt_kept(); }
  mem::EmbedError error() const { return error_; }
  PyObject* token() const noexcept { return token_.get(); }

 private:
  PyGILState_STATE gil_{};
  bool holds_gil_ = false;
  int depth_ = 0;
  bool shared_token_ = false;
  PyRef token_;
  mem::EmbedError error_;
};

// The pending exception as "<qualified type name>: <str()>" (str() failing
// reads "<exception str() failed>"), cleared, or kept for the entry when it
// is an interrupt (keep_pending_interrupt).
std::string take_exception_text();
// The text the engine gets from a callback not made because an earlier one
// was interrupted.
inline constexpr const char* kInterruptedCallbackText = "not called: the program is being interrupted";
// The text of a callback refused because the interpreter finalizes.
inline constexpr const char* kFinalizingCallbackText = "not called: the Python interpreter is shutting down";
// The pending exception of a callback as an EmbedError, cleared: an
// interrupt (kept for the entry) or an InterruptedError (or subclass) is
// Interrupted, anything else Backend.
mem::EmbedError embed_error_from_py();

// A new list of str, one per text, in order; nullptr on failure.
PyObject* texts_to_list(mem::TextList texts);
// A sequence (not a str) of numbers as 32-bit floats; false with the error
// pending.
bool sequence_to_floats(PyObject* o, std::vector<float>& out);

// Looks `object.<name>` up: true with `out` empty when absent, false with
// the error pending when the look-up failed otherwise.
bool lookup_attribute(PyObject* object, const char* name, PyRef& out);
// `object.<name>`, which must be a str; empty with the error pending.
PyRef str_attribute(PyObject* object, const char* name);
// A model id str without leading and trailing Unicode white space, case
// kept; false with the error pending.
bool trimmed_model_id(PyObject* text, std::string& out);

}  // namespace orvanta::python
