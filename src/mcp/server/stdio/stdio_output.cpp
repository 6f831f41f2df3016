#include "mcp/server/stdio/stdio_output.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <span>

#include "core/descriptor_io.h"
#include "mcp/server/stdio/initialize_outcome.h"

namespace orvanta::mcp {

namespace {

// A client that closed its end of the pipe makes write(2) fail with EPIPE
// instead of ending the process with SIGPIPE. The reader is the caller's
// thread, whose signal mask is not ours to keep changed: SIGPIPE is blocked
// for the one write, a SIGPIPE it raised is taken, and the mask restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    // Blocked before, a pending SIGPIPE stays for whoever blocked it.
    if (raised_ && sigismember(&previous_, SIGPIPE) == 0) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void raised() noexcept { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool raised_ = false;
};

// Set by keep_sigpipe_blocked: this thread's mask holds SIGPIPE blocked. A
// SIGPIPE a failed write raises then stays pending on the thread, which
// ends without unblocking it.
thread_local bool t_sigpipe_kept_blocked = false;

bool write_frame(int fd, std::string& bytes) {
  bytes.push_back('\n');  // text and newline in one write
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (t_sigpipe_kept_blocked) return static_cast<bool>(write_all(fd, std::span(data, bytes.size())));
  SigpipeBlock block;
  if (write_all(fd, std::span(data, bytes.size()))) return true;
  block.raised();  // EPIPE or not: taking a SIGPIPE that is not there is harmless
  return false;
}

}  // namespace

void keep_sigpipe_blocked() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  t_sigpipe_kept_blocked = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

bool StdioOutput::write(OutgoingFrame& frame) {
  if (frame.id) in_flight_remove(in_flight_, *frame.id, frame.entry);
  bool written;
  {
    std::lock_guard lock(mutex_);
    written = !failed_ && write_frame(fd_, frame.bytes);
    failed_ = !written;
  }
  if (!written) {
    signal_initialize_outcome(frame.initialize_outcome, false);
    stop_.store(true);
    cancel_all_in_flight(in_flight_);
    return false;
  }
  signal_initialize_outcome(frame.initialize_outcome, frame.initialize_succeeded);
  return true;
}

}  // namespace orvanta::mcp
