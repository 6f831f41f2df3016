// The call frame every Python entry of the module runs through: the entry
// guard, the GIL bookkeeping, per-object borrow counters, owned references and
// the pool of references released on threads without the GIL.
//
// Layer: python. Includes Python.h; engine layers never include this file.
//
// GIL rule: a body converts its arguments into owned engine values with the
// GIL held, releases it (run_without_gil) for the engine work, and builds its
// Python result after re-acquiring it. No Python object is touched while the
// GIL is released, and no engine lock is waited for while it is held.
#pragma once

#include "python/py_compat.h"
#include "common/engine_work.h"
#include "common/forced_unwind.h"
#include "python/thread_id.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace orvanta::python {

// ---- owned references ----

// Queues `o` for release by the next entry that holds the GIL.
void queue_release(PyObject* o) noexcept;

// Set on a thread that Python ends while it takes the GIL (once the
// interpreter finalizes, Python ends such a thread with pthread_exit): the
// frames unwound then hold references without the GIL.
inline thread_local bool t_gil_withdrawn = false;
// This thread's state as it last took the GIL through the module's frames
// (an entry, a callback), or null.
inline thread_local PyThreadState* t_gil_state = nullptr;

// Whether this thread is being ended by Python without the GIL: set, or
// found and then set. Found when the interpreter finalizes and the state
// holding the GIL is not this thread's (an end met inside Python code that a
// callback ran; PyGILState_Check answers true once finalization is over).
inline bool gil_withdrawn() noexcept {
  if (!t_gil_withdrawn && _Py_IsFinalizing() && t_gil_state != nullptr &&
      _PyThreadState_UncheckedGet() != t_gil_state) {
    t_gil_withdrawn = true;
  }
  return t_gil_withdrawn;
}

// Releases an owned reference (nullptr allowed) held with the GIL; on a
// thread being ended without it, the reference is queued instead.
inline void drop_reference(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (gil_withdrawn()) {
    queue_release(o);
  } else {
    Py_DECREF(o);
  }
}

// An owned (strong) reference; releases it on destruction. Only handled with
// the GIL held.
class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      drop_reference(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~PyRef() { drop_reference(obj_); }

  PyObject* get() const noexcept { return obj_; }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Releases a reference on a thread that may not hold the GIL: at once when
// this thread holds it through the module, else queued for the next entry.
void release_reference(PyObject* o) noexcept;
// Applies queued releases (GIL held). Cheap when nothing is queued.
void drain_pending_releases() noexcept;

// ---- GIL bookkeeping ----

// The calling thread's count of GIL holds by this module's frames.
int& entry_depth() noexcept;

// The GIL as released by release_gil(), for reacquire_gil().
struct ReleasedGil {
  int depth;
  PyThreadState* state;
};

// Releases the GIL; the thread's entry depth reads 0 until reacquire_gil.
ReleasedGil release_gil() noexcept;
// Takes the GIL back, restores the entry depth and drains queued releases.
// Once the interpreter finalizes, Python ends the thread right here
// (pthread_exit): that forced unwind must reach the thread's start, so this is
// never called from a destructor, a noexcept frame or while an exception
// unwinds, and every frame above lets abi::__forced_unwind through.
void reacquire_gil(ReleasedGil released);

// Runs `work()` with the GIL released and answers its result once the GIL is
// back. An exception of `work` is carried past the re-acquisition and
// rethrown after it.
template <class Work>
ORVANTA_CATCHES_FORCED_UNWIND auto run_without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    run_without_gil([&] {
      work();
      return true;
    });
  } else {
    const ReleasedGil released = release_gil();
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      const EngineWorkScope busy;
      result.emplace(work());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    reacquire_gil(released);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// ---- borrow counters ----

// 0 free, n > 0 shared borrows, -1 one exclusive borrow. Never waits.
using BorrowCounter = std::atomic<Py_ssize_t>;

// Both set RuntimeError ("Already mutably borrowed" / "Already borrowed") and
// return false on a conflict.
bool try_borrow_shared(BorrowCounter& counter) noexcept;
bool try_borrow_exclusive(BorrowCounter& counter) noexcept;

// A borrow released on destruction; empty when the borrow was refused.
class Borrow {
 public:
  static Borrow shared(BorrowCounter& c) noexcept {
    return try_borrow_shared(c) ? Borrow(&c, false) : Borrow();
  }
  static Borrow exclusive(BorrowCounter& c) noexcept {
    return try_borrow_exclusive(c) ? Borrow(&c, true) : Borrow();
  }
  Borrow() noexcept = default;
  Borrow(Borrow&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), exclusive_(other.exclusive_) {}
  Borrow& operator=(Borrow&& other) noexcept {
    if (this != &other) {
      reset();
      counter_ = std::exchange(other.counter_, nullptr);
      exclusive_ = other.exclusive_;
    }
    return *this;
  }
  ~Borrow() { reset(); }
  explicit operator bool() const noexcept { return counter_ != nullptr; }

 private:
  Borrow(BorrowCounter* c, bool exclusive) noexcept : counter_(c), exclusive_(exclusive) {}
  void reset() noexcept {
    if (counter_ == nullptr) return;
    if (exclusive_) {
      counter_->store(0, std::memory_order_release);
    } else {
      counter_->fetch_sub(1, std::memory_order_release);
    }
    counter_ = nullptr;
  }
  BorrowCounter* counter_ = nullptr;
  bool exclusive_ = false;
};

// ---- interrupts raised in callbacks ----
//
// KeyboardInterrupt and SystemExit raised by Python code that the engine
// called back (a model, embedder, reranker, tool, verifier, proposer) are the
// user stopping the program, not a failure of that code. The callback keeps
// the exception for the innermost entry of its thread, whose engine work made
// the call, and answers the engine an error; every later callback of that
// entry fails at once without running Python code, so the engine's work ends
// soon; the entry then raises the kept exception, unchanged, in place of its
// own result or error. A callback on a thread where no entry waits (an engine
// thread of its own) has no caller to hand it to and reports it as an error.

// With the GIL held: whether the pending exception is a KeyboardInterrupt or
// SystemExit (or a subclass). A look-up or conversion that falls back when
// Python code raises lets these pass instead.
bool interrupt_pending() noexcept;
// With the GIL held and an exception pending: when it is a KeyboardInterrupt
// or SystemExit (or a subclass) and an entry of this thread waits, takes it
// from the error indicator, keeps it and answers true; otherwise leaves it.
bool keep_pending_interrupt() noexcept;
// With the GIL held and the exception of a signal handler pending (any
// class): takes it and keeps it for the innermost entry of this thread, to be
// raised as a kept interrupt is. When one is kept already, the new one is
// dropped: the first stop is the one reported.
void keep_handler_exception() noexcept;
// Whether this thread keeps an interrupt for a waiting entry.
bool interrupt_kept() noexcept;
// With the GIL held, after work that took effect and cannot be undone (a
// passphrase change, a create, an erasure): `result` when no signal handler
// raised; else the handler's exception (kept during the work, or raised now
// by a handler still pending) is kept for this entry with `note` added, which
// says what took effect, and the entry raises it in place of `result`.
PyObject* note_effect_if_interrupted(PyObject* result, const char* note) noexcept;

// ---- entry guard ----

// Runs a body returning a new reference (nullptr with an exception set). A
// broken internal invariant becomes the panic exception; an exhausted
// allocator becomes MemoryError. Everything else passes through unchanged.
// A thread cancellation (abi::__forced_unwind) is let through, as everywhere.
template <class Body>
PyObject* guard(Body&& body);

// Implementation helpers of guard(); not for direct use.
void enter_frame() noexcept;
void leave_frame() noexcept;
void raise_from_current_exception() noexcept;
// The interrupt kept for this frame raised in place of `result`; `result`
// itself when none is kept.
PyObject* raise_kept_interrupt(PyObject* result) noexcept;
// Drops the interrupt kept for this frame: a destruction cannot raise.
void drop_kept_interrupt() noexcept;

template <class Body>
ORVANTA_CATCHES_FORCED_UNWIND PyObject* guard(Body&& body) {
  enter_frame();
  PyObject* result = nullptr;
  try {
    result = body();
  } catch (abi::__forced_unwind&) {
    leave_frame();
    throw;
  } catch (...) {
    raise_from_current_exception();
    result = nullptr;
  }
  result = raise_kept_interrupt(result);
  leave_frame();
  return result;
}

// The panic exception class (a BaseException subclass, so `except Exception`
// does not catch it), created on first use.
PyObject* panic_exception_type() noexcept;

// Runs a destruction routine: bookkeeping only; nothing is converted. A
// routine that releases the GIL may meet the thread's end (reacquire_gil),
// which passes; any other exception is a broken invariant.
template <class Body>
ORVANTA_CATCHES_FORCED_UNWIND void destruction_guard(Body&& body) {
  enter_frame();
  try {
    body();
  } catch (abi::__forced_unwind&) {
    leave_frame();
    throw;
  } catch (...) {
    std::terminate();
  }
  drop_kept_interrupt();
  leave_frame();
}

}  // namespace orvanta::python
