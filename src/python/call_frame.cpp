/*
 * Keeps the state behind the entry guards: how deeply a thread is inside the module with the GIL
 * held, which interrupt waits to be raised, and which references wait for a thread that may
 * release them. enter_frame and leave_frame bracket a body; release_gil and reacquire_gil set the
 * depth to 0 and back around engine work. References dropped at depth 0 go to a pool shared by all
 * threads, drained on entry and after the GIL is retaken. A kept interrupt is tagged with its
 * frame count, so that the matching frame raises or drops it.
 */
#include "python/call_frame.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "common/internal_error.h"
#include "python/errors.h"

namespace orvanta::python {

namespace {

// References released by threads that did not hold the GIL.
struct PendingPool {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  // Lets a drain skip the mutex when nothing is queued; written only with the mutex held.
  std::atomic<bool> non_empty{false};
};

PendingPool& pending_pool() {
  static PendingPool* pool = new PendingPool();  // never freed: outlives every thread
  return *pool;
}

PyObject* g_panic_type = nullptr;

// This thread's entry frames (guard and destruction_guard bodies running),
// and the interrupt kept for one of them.
struct InterruptSlot {
  // Unlike entry_depth(), this stays up while the GIL is released, so a callback can still tell
  // that an entry of its thread is waiting.
  int frames = 0;
  int owner = 0;  // the frame count when the interrupt was kept
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

InterruptSlot& interrupt_slot() noexcept {
  thread_local InterruptSlot slot;
  return slot;
}

// An interrupt kept at frame count 1 is not raised by a nested entry running at count 2; it waits
// until the count is back to 1.
bool kept_for_this_frame(const InterruptSlot& slot) noexcept {
  return slot.value != nullptr && slot.owner == slot.frames;
}

}  // namespace

int& entry_depth() noexcept {
  thread_local int depth = 0;
  return depth;
}

std::uint64_t current_thread_id() noexcept {
  // Ids start at 1. Relaxed order is enough, as the atomic increment alone makes them distinct.
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void release_reference(PyObject* o) noexcept {
  if (o == nullptr) return;
  // A depth of 0 does not prove that the GIL is missing, only that this module did not record
  // taking it, so the reference is queued.
  if (entry_depth() > 0 && !gil_withdrawn()) {
    Py_DECREF(o);
    return;
  }
  queue_release(o);
}

void queue_release(PyObject* o) noexcept {
  PendingPool& pool = pending_pool();
  std::lock_guard lock(pool.mutex);
  pool.objects.push_back(o);
  pool.non_empty.store(true, std::memory_order_release);
}

ReleasedGil release_gil() noexcept {
  // Zeroed before the GIL goes, so that references released during the engine work are queued
  // instead of decremented.
  const int depth = std::exchange(entry_depth(), 0);
  return ReleasedGil{depth, PyEval_SaveThread()};
}

ORVANTA_CATCHES_FORCED_UNWIND void reacquire_gil(ReleasedGil released) {
  try {
    PyEval_RestoreThread(released.state);
  } catch (abi::__forced_unwind&) {
    // Set before the unwind goes on: PyRef destructors in the frames above then queue their
    // references, as this thread no longer gets the GIL.
    t_gil_withdrawn = true;
    throw;
  }
  t_gil_state = released.state;
  // Restored before the drain, whose decrements can run destructors that call release_reference
  // and read the depth.
  entry_depth() = released.depth;
  drain_pending_releases();
}

void drain_pending_releases() noexcept {
  PendingPool& pool = pending_pool();
  if (!pool.non_empty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(pool.mutex);
    // The list is swapped out and decremented after the lock is released. A decrement can run a
    // finalizer that queues or drains again, which would deadlock on the held mutex.
    taken.swap(pool.objects);
    pool.non_empty.store(false, std::memory_order_release);
  }
  for (PyObject* o : taken) Py_DECREF(o);
}

bool try_borrow_shared(BorrowCounter& counter) noexcept {
  Py_ssize_t seen = counter.load(std::memory_order_acquire);
  while (seen != -1) {
    // A failed exchange reloads `seen`, so the loop retries with the current count until it
    // succeeds or finds -1. Acquire pairs with the release store in Borrow::reset.
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                      std::memory_order_acquire)) {
      return true;
    }
  }
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return false;
}

bool try_borrow_exclusive(BorrowCounter& counter) noexcept {
  Py_ssize_t expected = 0;
  // Succeeds only from 0, so one shared borrow is enough to refuse it. The strong form matters:
  // without a loop, a spurious failure would be reported as a conflict.
  if (counter.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    return true;
  }
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return false;
}

void enter_frame() noexcept {
  // Recorded for gil_withdrawn(), which compares it with the state holding the GIL during
  // finalization.
  t_gil_state = _PyThreadState_UncheckedGet();
  ++entry_depth();
  ++interrupt_slot().frames;
  drain_pending_releases();
}

void leave_frame() noexcept {
  --interrupt_slot().frames;
  --entry_depth();
}

bool interrupt_pending() noexcept {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

bool keep_pending_interrupt() noexcept {
  InterruptSlot& slot = interrupt_slot();
  if (slot.frames == 0 || slot.value != nullptr) return false;
  if (!interrupt_pending()) return false;
  PyErr_Fetch(&slot.type, &slot.value, &slot.traceback);
  PyErr_NormalizeException(&slot.type, &slot.value, &slot.traceback);
  if (slot.value == nullptr || (!PyErr_GivenExceptionMatches(slot.value, PyExc_KeyboardInterrupt) &&
                                 !PyErr_GivenExceptionMatches(slot.value, PyExc_SystemExit))) {
    // Normalisation failed (its own error replaced the interrupt): that
    // error stays pending, as any other.
    PyErr_Restore(slot.type, slot.value, slot.traceback);
    // Clears everything but the frame count, which must survive for leave_frame to balance.
    // PyErr_Restore has already taken the three references.
    slot = InterruptSlot{slot.frames};
    return false;
  }
  if (slot.traceback != nullptr) PyException_SetTraceback(slot.value, slot.traceback);
  slot.owner = slot.frames;
  return true;
}

// Differs from keep_pending_interrupt in taking an exception of any class, and in clearing the new
// one when another is already kept.
void keep_handler_exception() noexcept {
  InterruptSlot& slot = interrupt_slot();
  if (slot.frames == 0) return;  // no entry: it stays pending
  if (slot.value != nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&slot.type, &slot.value, &slot.traceback);
  PyErr_NormalizeException(&slot.type, &slot.value, &slot.traceback);
  if (slot.value == nullptr) {
    Py_XDECREF(slot.type);
    Py_XDECREF(slot.traceback);
    slot = InterruptSlot{slot.frames};
    return;
  }
  if (slot.traceback != nullptr) PyException_SetTraceback(slot.value, slot.traceback);
  slot.owner = slot.frames;
}

bool interrupt_kept() noexcept { return interrupt_slot().value != nullptr; }

PyObject* note_effect_if_interrupted(PyObject* result, const char* note) noexcept {
  if (result == nullptr) return nullptr;  // the work failed: nothing took effect
  InterruptSlot& slot = interrupt_slot();
  if (!kept_for_this_frame(slot)) {
    // Gives handlers of signals that arrived during the work a chance to run now, while the note
    // can still be attached to what they raise.
    if (PyErr_CheckSignals() == 0) return result;
    keep_handler_exception();
    if (!kept_for_this_frame(slot)) {
      // An interrupt of an inner frame is kept already: this one gives way.
      return result;
    }
  }
  PyRef added = PyRef::steal(PyObject_CallMethod(slot.value, "add_note", "s", note));
  if (!added) PyErr_Clear();  // the exception is raised without its note
  return result;
}

PyObject* raise_kept_interrupt(PyObject* result) noexcept {
  InterruptSlot& slot = interrupt_slot();
  if (!kept_for_this_frame(slot)) return result;
  Py_XDECREF(result);
  PyErr_Clear();  // the entry's own error gives way
  // Hands the slot's references over to the interpreter, so the slot is then reset without
  // decrementing them.
  PyErr_Restore(slot.type, slot.value, slot.traceback);
  slot = InterruptSlot{slot.frames};
  return nullptr;
}

void drop_kept_interrupt() noexcept {
  InterruptSlot& slot = interrupt_slot();
  if (!kept_for_this_frame(slot)) return;
  Py_XDECREF(slot.type);
  Py_XDECREF(slot.value);
  Py_XDECREF(slot.traceback);
  slot = InterruptSlot{slot.frames};
}

PyObject* panic_exception_type() noexcept {
  // Created under the GIL and held for the life of the process. After a failed creation the
  // pointer stays null, and the next call tries again.
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "orvantadb.PanicException",
        "A broken internal invariant of the engine. Derived from BaseException so that\n"
        "handlers for Exception do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

void raise_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so that it can be sorted by type; this must therefore
    // be called from inside a catch block, as guard() does.
    throw;
  } catch (const InternalError& e) {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // the creation failure is the pending error
    PyErr_SetString(type, e.message.empty() ? "internal error" : e.message.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const PendingError& refused) {
    // A call refused before its work began (see SignalWatch).
    raise(refused);
  } catch (...) {
    // Any other C++ exception is a broken invariant as well: the engine
    // reports expected failures as values.
    PyObject* type = panic_exception_type();
    if (type != nullptr) PyErr_SetString(type, "internal error: unexpected C++ exception");
  }
}

}  // namespace orvanta::python
