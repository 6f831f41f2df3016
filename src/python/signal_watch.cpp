#include "python/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "common/process_id.h"
#include "core/database_core.h"
#include "python/call_frame.h"

namespace orvanta::python {

struct WatchedCall {
  CancelTokenRef token = std::make_shared<CancelToken>();
  const CancelToken* follows = nullptr;  // the engine's own token, when it had one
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
  // The wakeup descriptor found by the outermost call, to which signal bytes
  // are passed on; -1 for none.
  std::atomic<int> forward_fd{-1};
  int depth = 0;           // nested watches on the main thread (GIL held)
  bool installed = false;  // the outermost watch installed write_fd
  bool started = false;

  void trip_all(bool signalled) {
    std::lock_guard lock(mutex);
    for (const auto& call : calls) {
      if (signalled) call->signalled.store(true, std::memory_order_release);
      call->token->trip();
    }
  }

  void read_loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    unsigned char bytes[64];
    for (;;) {
      pollfd ready{read_fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      const int forward = forward_fd.load(std::memory_order_acquire);
      if (forward >= 0) {
        // A full or closed descriptor loses the bytes, as Python's own write would.
        [[maybe_unused]] const ssize_t passed = ::write(forward, bytes, static_cast<std::size_t>(n));
      }
      const bool stop = std::any_of(bytes, bytes + n, [](unsigned char b) { return ends_process_by_default(b); });
      if (stop) trip_all(true);
    }
  }

  // Starts the reader once; false when no pipe or thread could be had.
  bool start() {
    if (started) return read_fd >= 0;
    started = true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // The reader blocks in poll(); only the writer must not block.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    read_fd = fds[0];
    write_fd = fds[1];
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
};

// The watcher of this process: a forked child has no reader thread, so it
// makes its own (the parent's pipe is closed in it).
Watcher& watcher() {
  static Watcher* current = nullptr;
  static std::int64_t owner = 0;
  const std::int64_t pid = current_process_id();
  if (current == nullptr || owner != pid) {
    if (current != nullptr) {
      if (current->read_fd >= 0) ::close(current->read_fd);
      if (current->write_fd >= 0) ::close(current->write_fd);
    }
    current = new Watcher();  // never freed: see Watcher
    owner = pid;
  }
  return *current;
}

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

SignalWatch::SignalWatch(const DatabaseCore* core, bool scoped) {
  if (!_PyOS_IsMainThread()) return;
  Watcher& w = watcher();
  if (!w.start()) return;
  auto call = std::make_shared<WatchedCall>();
  const CancelTokenRef own = core != nullptr ? core->current_cancel_token() : nullptr;
  call->follows = own.get();
  {
    std::lock_guard lock(w.mutex);
    w.calls.push_back(call);
  }
  // Checked after the call is listed, so that a trip in between is not lost.
  if (cancel_requested(own)) call->token->trip();
  if (w.depth == 0) {
    const int found = set_wakeup_fd(w.write_fd);
    w.installed = found != -2;
    if (w.installed) w.forward_fd.store(found == w.write_fd ? -1 : found, std::memory_order_release);
  }
  ++w.depth;
  call_ = std::move(call);
  // A signal that came before the watch (while the arguments were read) is
  // handled now: its exception ends the call before it starts.
  if (PyErr_CheckSignals() < 0) {
    keep_handler_exception();
    call_->token->trip();
  }
  if (core != nullptr && scoped) scope_.emplace(static_cast<EngineIdentity>(core), call_->token);
  lent_.emplace(call_->token);
}

SignalWatch::~SignalWatch() {
  if (!call_) return;
  lent_.reset();
  scope_.reset();
  Watcher& w = watcher();
  {
    std::lock_guard lock(w.mutex);
    std::erase(w.calls, call_);
  }
  if (--w.depth == 0 && w.installed) {
    w.installed = false;
    const int restored = w.forward_fd.load(std::memory_order_acquire);
    const int found = set_wakeup_fd(restored);
    // Python code run by the call (a callback) set a descriptor of its own:
    // it stays.
    if (found >= 0 && found != w.write_fd) set_wakeup_fd(found);
  }
  if (call_->signalled.load(std::memory_order_acquire)) run_handlers();
}

void trip_following_calls(const CancelToken* flag) noexcept {
  if (flag == nullptr) return;
  Watcher& w = watcher();
  std::lock_guard lock(w.mutex);
  for (const auto& call : w.calls) {
    if (call->follows == flag) call->token->trip();
  }
}

}  // namespace orvanta::python
