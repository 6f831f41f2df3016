#include "python/environment_gate.h"

#include "common/process_environment.h"
#include "python/py_compat.h"

namespace orvanta::python {

namespace {

// Taken on any thread, with or without the GIL (PyGILState_Ensure nests);
// the read copies and takes no lock, so no lock order is involved. A thread
// that is not the interpreter's gets a thread state for the read.
void gil_gate(void (*read)(void*), void* context) {
  // A finalizing interpreter runs no more Python code that changes the
  // environment, and taking its GIL would end this thread.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) {
    read(context);
    return;
  }
  struct Held {
    PyGILState_STATE state = PyGILState_Ensure();
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { PyGILState_Release(state); }
  } held;
  read(context);
}

}  // namespace

void install_gil_environment_gate() noexcept { install_environment_gate(&gil_gate); }

}  // namespace orvanta::python
