#include "python/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/process_id.h"
#include "core/database_core.h"
#include "io/standard_descriptors.h"
#include "python/call_frame.h"
#include "python/pending_error.h"

namespace orvanta::python {

struct WatchedCall {
  CancelTokenRef token = std::make_shared<CancelToken>();
  CancelTokenRef follows;  // the engine's own token, when it had one
  const DatabaseCore* core = nullptr;  // the engine worked on, or null
  std::atomic<bool> signalled{false};  // a handler raised during the call
  // When the call began without a look at the wakeup descriptor (the
  // module's was taken to be in place); the reader has the main thread look
  // once the call has run kRecheck (mutex held).
  std::optional<std::chrono::steady_clock::time_point> unchecked_since;
};

namespace {

// The reader of one process's wakeup pipe and the calls under way on its
// main thread. Never destroyed: its thread may read until the process ends.
struct Watcher {
  std::mutex mutex;
  std::vector<std::shared_ptr<WatchedCall>> calls;
  int read_fd = -1;
  int write_fd = -1;
  // The program's own wakeup descriptor, found by the outermost call, to
  // which signal bytes are passed on while calls are under way; -1 for none.
  std::atomic<int> forward_fd{-1};
  // Whether the reader wakes every kRecheck to look for calls begun without
  // a look at the wakeup descriptor (mutex held); a call begun so while it
  // sleeps wakes it with a byte 0, which no signal writes.
  bool ticking = false;
  // Set by the reader: the main thread's next answer looks at the wakeup
  // descriptor again, as an outermost call does.
  std::atomic<bool> recheck_due{false};
  // The fields below are the main thread's (GIL held).
  int depth = 0;  // nested watches
  // Installing a wakeup descriptor costs Python two system calls, too many
  // for every call: while the program has none of its own, write_fd stays
  // installed between calls, looked at again at most every kRecheck. With
  // one of its own, each outermost call installs write_fd and puts the
  // program's back after it.
  bool resident = false;
  bool lent_for_call = false;  // the outermost call put write_fd in place of the program's
  std::chrono::steady_clock::time_point checked{};
  static constexpr std::chrono::milliseconds kRecheck{100};
  // The last call's record, used again when nothing else holds it or its
  // token and the token was not tripped: a call allocates nothing then.
  std::shared_ptr<WatchedCall> spare;
  bool started = false;

  std::shared_ptr<WatchedCall> fresh_call() {
    if (spare && spare.use_count() == 1 && spare->token.use_count() == 1 && !spare->token->tripped()) {
      spare->follows.reset();
      spare->core = nullptr;
      spare->unchecked_since.reset();
      spare->signalled.store(false, std::memory_order_relaxed);
      return std::move(spare);
    }
    spare.reset();
    return std::make_shared<WatchedCall>();
  }

  // Reads what the pipe holds (the reader, mutex held), passing it on;
  // whether any signal byte was among it.
  bool drain_locked() {
    bool any = false;
    unsigned char bytes[64];
    for (;;) {
      const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return any;
      }
      // Bytes 0 are the module's own wake-ups of its reader.
      const auto end = std::remove(bytes, bytes + n, static_cast<unsigned char>(0));
      if (end == bytes) continue;
      const int forward = forward_fd.load(std::memory_order_acquire);
      if (forward >= 0) {
        // A full or closed descriptor loses the bytes, as Python's own write would.
        [[maybe_unused]] const ssize_t passed = ::write(forward, bytes, static_cast<std::size_t>(end - bytes));
      }
      any = true;
    }
  }

  void read_loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    int timeout_ms = -1;
    for (;;) {
      pollfd ready{read_fd, POLLIN, 0};
      const int got = ::poll(&ready, 1, timeout_ms);
      if (got < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((ready.revents & (POLLERR | POLLNVAL)) != 0) return;
      std::lock_guard lock(mutex);
      charge_locked();
      timeout_ms = look_for_unchecked_locked();
    }
  }

  // Asks the main thread to look at the wakeup descriptor for a call begun
  // without a look kRecheck ago or more (mutex held): the program may have
  // set one of its own since, so that the call hears of no signal. The
  // poll timeout until the next look; -1 (sleep) when no such call is listed.
  int look_for_unchecked_locked() {
    const auto now = std::chrono::steady_clock::now();
    bool any = false;
    for (const auto& call : calls) {
      if (!call->unchecked_since) continue;
      any = true;
      if (now - *call->unchecked_since >= kRecheck) {
        call->unchecked_since.reset();
        recheck_due.store(true, std::memory_order_relaxed);
        g_signal_waiting.store(true, std::memory_order_release);
      }
    }
    ticking = any;
    return any ? static_cast<int>(kRecheck.count()) : -1;
  }

  // A call begun without a look (mutex held): wakes a sleeping reader.
  void watch_unchecked_locked(WatchedCall& call, std::chrono::steady_clock::time_point began) {
    call.unchecked_since = began;
    if (ticking) return;
    ticking = true;
    const unsigned char wake = 0;
    [[maybe_unused]] const ssize_t written = ::write(write_fd, &wake, 1);
  }

  // Drains the pipe (mutex held). A signal that came during calls waits for
  // the main thread's next poll, which runs its handlers: only a handler
  // that raises stops the calls (answer_signal).
  void charge_locked() {
    if (drain_locked() && !calls.empty()) g_signal_waiting.store(true, std::memory_order_release);
  }

  // Trips every call listed now: a handler raised.
  void stop_calls() {
    std::lock_guard lock(mutex);
    for (const auto& call : calls) {
      call->signalled.store(true, std::memory_order_release);
      call->token->trip();
    }
  }

  // Starts the reader once; false when no pipe or thread could be had.
  bool start();
};

Watcher* g_current = nullptr;  // this process's; never freed (see Watcher)
std::int64_t g_owner = 0;      // the process g_current belongs to

// signal.set_wakeup_fd(fd): the descriptor it replaced, or -2 when it
// failed (its error cleared: the call then goes unwatched).
int set_wakeup_fd(int fd) {
  static PyObject* setter = nullptr;  // kept for the process's life
  if (setter == nullptr) {
    PyRef module = PyRef::steal(PyImport_ImportModule("signal"));
    if (module) setter = PyObject_GetAttrString(module.get(), "set_wakeup_fd");
    if (setter == nullptr) {
      PyErr_Clear();
      return -2;
    }
  }
  PyRef number = PyRef::steal(PyLong_FromLong(fd));
  PyRef previous = number ? PyRef::steal(PyObject_CallOneArg(setter, number.get())) : PyRef();
  const long old = previous ? PyLong_AsLong(previous.get()) : -2;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return -2;
  }
  return static_cast<int>(old);
}

// In a forked child (GIL held), before any code of the child ran: the
// parent's pipe, which the parent's reader reads, is closed while its
// numbers still name it, and the child makes a watcher of its own at its
// next call. The parent's record is left unfreed: the parent's reader may
// have held its mutex at the fork. A fork made inside calls (by a callback)
// carries their list, which only the forking thread changes, so that their
// ends balance in the child.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  Watcher* parent = g_current;
  if (parent == nullptr || g_owner == current_process_id()) Py_RETURN_NONE;
  if (parent->read_fd >= 0) {
    const int found = set_wakeup_fd(-1);
    if (found == parent->write_fd && parent->lent_for_call) {
      set_wakeup_fd(parent->forward_fd.load(std::memory_order_relaxed));
    } else if (found >= 0 && found != parent->write_fd) {
      set_wakeup_fd(found);
    }
    // Python may still name the write end when it could not be unset: the
    // pipe then stays open (close-on-exec) rather than free its numbers.
    if (found != -2) {
      ::close(parent->read_fd);
      ::close(parent->write_fd);
    }
  }
  auto* own = new Watcher();
  own->calls = parent->calls;
  own->depth = parent->depth;
  g_current = own;
  g_owner = current_process_id();
  Py_RETURN_NONE;
}

PyMethodDef after_fork_method = {"_orvanta_signal_watch_after_fork", after_fork_in_child, METH_NOARGS,
                                 nullptr};

// os.register_at_fork(after_in_child=...), once per process tree (a forked
// child inherits the registration); false when it failed (its error cleared).
bool register_after_fork() {
  static bool registered = false;
  if (registered) return true;
  PyRef os = PyRef::steal(PyImport_ImportModule("os"));
  PyRef hook = PyRef::steal(PyCFunction_New(&after_fork_method, nullptr));
  PyRef registrar = os ? PyRef::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : PyRef();
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(PyDict_New());
  registered = hook && registrar && no_args && kwargs &&
               PyDict_SetItemString(kwargs.get(), "after_in_child", hook.get()) == 0 &&
               PyRef::steal(PyObject_Call(registrar.get(), no_args.get(), kwargs.get()));
  if (!registered) PyErr_Clear();
  return registered;
}

bool answer_signal() noexcept;

bool Watcher::start() {
  if (started) return read_fd >= 0;
  started = true;
  if (!register_after_fork()) return false;
  set_signal_answerer(&answer_signal);
  int fds[2];
  // Both ends non-blocking: the reader waits in poll(), a drain reads what is there.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Above 2 even in a process started with a standard stream closed: a
  // program reading standard input would read this pipe otherwise.
  auto read_end = off_standard_descriptors(FileDescriptor(fds[0]));
  auto write_end = off_standard_descriptors(FileDescriptor(fds[1]));
  if (!read_end || !write_end) return false;
  fds[0] = read_fd = read_end->release();
  fds[1] = write_fd = write_end->release();
  try {
    std::thread([this] { read_loop(); }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    read_fd = write_fd = -1;
    return false;
  }
  return true;
}

// The watcher of this process. A child forked without Python's fork hooks
// (a fork made in C) forgets the parent's pipe without closing its numbers,
// which the child may since have closed and opened again for files of its own.
Watcher& watcher() {
  const std::int64_t pid = current_process_id();
  if (g_current == nullptr || g_owner != pid) {
    g_current = new Watcher();
    g_owner = pid;
  }
  return *g_current;
}

// Installs write_fd for the outermost call, as `resident` says; a long call
// always looks. False when it did not look (the module's descriptor was in
// place less than kRecheck ago).
bool install(Watcher& w, bool long_call, std::chrono::steady_clock::time_point now) {
  if (w.resident && !long_call && now - w.checked < Watcher::kRecheck) return false;
  w.checked = now;
  const int found = set_wakeup_fd(w.write_fd);
  w.resident = found == -1 || found == w.write_fd;
  w.lent_for_call = found >= 0 && found != w.write_fd;
  w.forward_fd.store(w.lent_for_call ? found : -1, std::memory_order_release);
  return true;
}

// After the outermost call: the program's own descriptor back in place.
void uninstall(Watcher& w) {
  if (!w.lent_for_call) return;
  w.lent_for_call = false;
  const int found = set_wakeup_fd(w.forward_fd.load(std::memory_order_acquire));
  // Python code run by the call (a callback) set a descriptor of its own:
  // it stays.
  if (found >= 0 && found != w.write_fd) set_wakeup_fd(found);
}

// Runs the pending handlers; an exception one raised is kept for the entry.
void run_handlers() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const bool raised = PyErr_CheckSignals() < 0;
  if (raised) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    keep_handler_exception();
  } else {
    PyErr_Restore(type, value, traceback);
  }
}

// Whether the main thread is inside a watched call, and inside the
// answer to a signal (running handlers at a poll of the engine's).
thread_local bool t_watching = false;
thread_local bool t_answering = false;

// The engine's poll on any thread while a signal waits: on the main thread
// inside a watched call, with the GIL released, takes the GIL, runs the
// pending handlers and trips the calls only when one raised (its exception
// kept for the entry). Elsewhere it answers false at once; Python runs the
// handlers itself once the call returns.
bool answer_signal() noexcept {
  if (!t_watching || t_answering || entry_depth() != 0) return false;
  Watcher* w = g_current;
  if (w == nullptr || g_owner != current_process_id() || w->depth == 0) return false;
  // Cleared before the handlers run: a signal coming while they run sets it again.
  if (!g_signal_waiting.exchange(false, std::memory_order_acq_rel)) return false;
  t_answering = true;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyThreadState* const previous_state = std::exchange(t_gil_state, _PyThreadState_UncheckedGet());
  const int depth = std::exchange(entry_depth(), 1);
  if (w->recheck_due.exchange(false, std::memory_order_relaxed) && !w->lent_for_call) {
    // A signal that went to the program's own descriptor meanwhile is
    // handled below all the same: Python notes it apart from any descriptor.
    install(*w, true, std::chrono::steady_clock::now());
  }
  const bool raised = PyErr_CheckSignals() < 0;
  if (raised) keep_handler_exception();
  entry_depth() = depth;
  t_gil_state = previous_state;
  PyGILState_Release(gil);
  t_answering = false;
  if (raised) w->stop_calls();
  return raised;
}

// The token a new call follows: the engine's own, not that of a call under
// way that the new one was made inside (a handler's or a callback's call is
// new work, which an earlier stop of the outer call does not end).
CancelTokenRef own_token_of(const Watcher& w, CancelTokenRef follows) {
  for (const auto& call : w.calls) {
    if (follows != nullptr && call->token == follows) return call->follows;
  }
  return follows;
}

}  // namespace

SignalWatch::SignalWatch(const DatabaseCore* core, CallKind kind) {
  if (!_PyOS_IsMainThread()) return;
  Watcher& w = watcher();
  if (!w.start()) return;
  std::shared_ptr<WatchedCall> call = w.fresh_call();
  call->core = core;
  CancelTokenRef follows = core != nullptr ? core->current_cancel_token() : nullptr;
  const bool outermost = w.depth == 0;
  const auto now = outermost ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const bool looked = !outermost || install(w, kind != CallKind::Engine, now);
  {
    // A byte still in the pipe is of a signal that came before this call:
    // PyErr_CheckSignals below runs its handler, and the reader's later
    // answer to the byte finds nothing left to run. Only the reader reads
    // the pipe, so that its wake-ups are never taken from it.
    std::lock_guard lock(w.mutex);
    if (t_answering && core != nullptr &&
        std::any_of(w.calls.begin(), w.calls.end(), [&](const auto& c) { return c->core == core; })) {
      // The interrupted call may hold this engine's locks and its write:
      // a call on it from here would wait for itself.
      throw programming_error(kRefusedInHandler);
    }
    call->follows = own_token_of(w, std::move(follows));
    if (!looked) w.watch_unchecked_locked(*call, now);
    w.calls.push_back(call);
  }
  // Checked after the call is listed, so that a trip in between is not lost.
  if (cancel_requested(call->follows)) call->token->trip();
  ++w.depth;
  t_watching = true;
  call_ = std::move(call);
  // A signal that came before the watch (while the arguments were read) is
  // handled now: its exception ends the call before it starts.
  if (PyErr_CheckSignals() < 0) {
    keep_handler_exception();
    call_->signalled.store(true, std::memory_order_relaxed);
    call_->token->trip();
  }
  if (core != nullptr && kind == CallKind::Engine) scope_.emplace(static_cast<EngineIdentity>(core), call_->token);
  lent_.emplace(call_->token);
}

SignalWatch::~SignalWatch() {
  if (!call_) return;
  lent_.reset();
  scope_.reset();
  Watcher& w = watcher();
  {
    // A byte the reader has not read yet finds no call to charge: Python
    // runs its handler after this call in any case.
    std::lock_guard lock(w.mutex);
    std::erase(w.calls, call_);
  }
  if (--w.depth == 0) {
    uninstall(w);
    t_watching = false;
    // No call is left to answer for: Python runs a waiting handler itself.
    g_signal_waiting.store(false, std::memory_order_relaxed);
  }
  if (call_->signalled.load(std::memory_order_acquire)) run_handlers();
  if (w.depth == 0) {
    call_->follows.reset();
    w.spare = std::move(call_);
  }
}

void trip_following_calls(const CancelToken* flag) noexcept {
  // No call was ever watched in this process: none follows.
  if (flag == nullptr || g_current == nullptr || g_owner != current_process_id()) return;
  std::lock_guard lock(g_current->mutex);
  for (const auto& call : g_current->calls) {
    if (call->follows.get() == flag) call->token->trip();
  }
}

}  // namespace orvanta::python
