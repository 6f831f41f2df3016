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
#include <thread>
#include <vector>

#include "common/process_id.h"
#include "core/database_core.h"
#include "io/standard_descriptors.h"
#include "python/call_frame.h"

namespace orvanta::python {

struct WatchedCall {
  CancelTokenRef token = std::make_shared<CancelToken>();
  CancelTokenRef follows;  // the engine's own token, when it had one
  std::atomic<bool> signalled{false};
};

namespace {

// Whether a signal's default action ends the process; those that are
// ignored, stop or continue it by default are no request to stop.
bool ends_process_by_default(int signal_number) noexcept {
  switch (signal_number) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU: return false;
    default: return true;
  }
}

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
      spare->signalled.store(false, std::memory_order_relaxed);
      return std::move(spare);
    }
    spare.reset();
    return std::make_shared<WatchedCall>();
  }

  // Reads what the pipe holds (mutex held), passing it on; whether a signal
  // that ends the process by default was among it. The bytes are read under
  // the mutex, by the reader or by a call as it starts (one read, the cost
  // of a watched call), so that a signal is never charged to a call listed
  // after its byte came: a call made right after an interrupted one (an
  // `except KeyboardInterrupt:` that rolls back) would fail at once.
  bool drain_locked() {
    bool stop = false;
    unsigned char bytes[64];
    for (;;) {
      const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return stop;
      }
      const int forward = forward_fd.load(std::memory_order_acquire);
      if (forward >= 0) {
        // A full or closed descriptor loses the bytes, as Python's own write would.
        [[maybe_unused]] const ssize_t passed = ::write(forward, bytes, static_cast<std::size_t>(n));
      }
      stop = stop || std::any_of(bytes, bytes + n, [](unsigned char b) { return ends_process_by_default(b); });
    }
  }

  void read_loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      pollfd ready{read_fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((ready.revents & (POLLERR | POLLNVAL)) != 0) return;
      std::lock_guard lock(mutex);
      charge_locked();
    }
  }

  // Drains the pipe (mutex held); a signal that ends the process stops
  // every call listed now.
  void charge_locked() {
    if (!drain_locked()) return;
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

// In a forked child (GIL held): the parent's pipe, which the parent's reader
// reads, must not stay the child's wakeup descriptor.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  if (g_current != nullptr && g_current->resident) {
    g_current->resident = false;
    const int found = set_wakeup_fd(-1);
    if (found >= 0 && found != g_current->write_fd) set_wakeup_fd(found);
  }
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

bool Watcher::start() {
  if (started) return read_fd >= 0;
  started = true;
  if (!register_after_fork()) return false;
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

// The watcher of this process: a forked child has no reader thread, so it
// makes its own (the parent's pipe is closed in it).
Watcher& watcher() {
  const std::int64_t pid = current_process_id();
  if (g_current == nullptr || g_owner != pid) {
    if (g_current != nullptr) {
      if (g_current->read_fd >= 0) ::close(g_current->read_fd);
      if (g_current->write_fd >= 0) ::close(g_current->write_fd);
    }
    g_current = new Watcher();
    g_owner = pid;
  }
  return *g_current;
}

// Installs write_fd for the outermost call, as `resident` says; a long call
// always looks.
void install(Watcher& w, bool long_call) {
  const auto now = std::chrono::steady_clock::now();
  if (w.resident && !long_call && now - w.checked < Watcher::kRecheck) return;
  w.checked = now;
  const int found = set_wakeup_fd(w.write_fd);
  w.resident = found == -1 || found == w.write_fd;
  w.lent_for_call = found >= 0 && found != w.write_fd;
  w.forward_fd.store(w.lent_for_call ? found : -1, std::memory_order_release);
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

}  // namespace

SignalWatch::SignalWatch(const DatabaseCore* core, CallKind kind) {
  if (!_PyOS_IsMainThread()) return;
  Watcher& w = watcher();
  if (!w.start()) return;
  std::shared_ptr<WatchedCall> call = w.fresh_call();
  call->follows = core != nullptr ? core->current_cancel_token() : nullptr;
  {
    // A byte still in the pipe is of a signal that came before this call:
    // it is charged to the calls it came during (an outer one, when this
    // call is made by a callback), and PyErr_CheckSignals below runs its
    // handler.
    std::lock_guard lock(w.mutex);
    w.charge_locked();
    w.calls.push_back(call);
  }
  // Checked after the call is listed, so that a trip in between is not lost.
  if (cancel_requested(call->follows)) call->token->trip();
  if (w.depth == 0) install(w, kind != CallKind::Engine);
  ++w.depth;
  call_ = std::move(call);
  // A signal that came before the watch (while the arguments were read) is
  // handled now: its exception ends the call before it starts.
  if (PyErr_CheckSignals() < 0) {
    keep_handler_exception();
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
    // A byte not read yet is read by the next call's start, which charges it
    // to none: Python runs its handler after this call in any case.
    std::lock_guard lock(w.mutex);
    std::erase(w.calls, call_);
  }
  if (--w.depth == 0) uninstall(w);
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
