#include "mcp/server/stdio/stdio_output.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <span>

#include "core/descriptor_io.h"
#include "mcp/server/stdio/initialize_outcome.h"
#include "mem/plaintext_wipe.h"

namespace orvanta::mcp {

namespace {

// Held frames written at once past this many bytes.
constexpr std::size_t kHeldBound = 65536;

sigset_t sigpipe_set() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  return pipe;
}

// Takes the SIGPIPE a failed write raised on this thread while it was
// blocked, so that unblocking it does not deliver it.
void take_pending_sigpipe() {
  const sigset_t pipe = sigpipe_set();
  const timespec now{0, 0};
  while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
  }
}

// A client that closed its end of the pipe makes write(2) fail with EPIPE
// instead of ending the process with SIGPIPE. On a thread that does not keep
// SIGPIPE blocked, it is blocked for the one write, a SIGPIPE it raised is
// taken, and the mask restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    const sigset_t pipe = sigpipe_set();
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    // Blocked before, a pending SIGPIPE stays for whoever blocked it.
    if (raised_ && sigismember(&previous_, SIGPIPE) == 0) take_pending_sigpipe();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void raised() noexcept { raised_ = true; }

 private:
  sigset_t previous_;
  bool raised_ = false;
};

// Set by keep_sigpipe_blocked and within a ScopedSigpipeBlock: this thread's
// mask holds SIGPIPE blocked. A SIGPIPE a failed write raises then stays
// pending on the thread: a thread started for the connection ends without
// unblocking it, a scope takes it (t_sigpipe_raised) before it unblocks.
thread_local bool t_sigpipe_kept_blocked = false;
thread_local bool t_sigpipe_raised = false;

bool write_bytes(int fd, const std::string& bytes) {
  const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (t_sigpipe_kept_blocked) {
    if (write_all(fd, data)) return true;
    t_sigpipe_raised = true;
    return false;
  }
  SigpipeBlock block;
  if (write_all(fd, data)) return true;
  block.raised();  // EPIPE or not: taking a SIGPIPE that is not there is harmless
  return false;
}

}  // namespace

void keep_sigpipe_blocked() {
  const sigset_t pipe = sigpipe_set();
  t_sigpipe_kept_blocked = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  if (t_sigpipe_kept_blocked) return;
  const sigset_t pipe = sigpipe_set();
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &previous_) == 0;
  t_sigpipe_kept_blocked = blocked_;
  t_sigpipe_raised = false;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!blocked_) return;
  t_sigpipe_kept_blocked = false;
  // Blocked before, a pending SIGPIPE stays for whoever blocked it.
  if (t_sigpipe_raised && sigismember(&previous_, SIGPIPE) == 0) take_pending_sigpipe();
  t_sigpipe_raised = false;
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool StdioOutput::write(OutgoingFrame& frame) {
  if (frame.id) in_flight_remove(in_flight_, *frame.id, frame.entry);
  // Text and newline in one write. The text may carry atom texts: a full
  // string is moved into a larger one by hand, since growing would free its
  // block unwiped.
  if (frame.bytes.size() == frame.bytes.capacity()) {
    std::string larger;
    larger.reserve(frame.bytes.size() + 1);
    larger.append(frame.bytes);
    mem::wipe_string(frame.bytes);
    frame.bytes = std::move(larger);
  }
  frame.bytes.push_back('\n');
  bool written;
  {
    std::lock_guard lock(mutex_);
    if (!held_.empty()) {
      // Rare: a request queued right behind frames the reader answered. A
      // failure here fails the frame's write as well.
      holding_.store(false, std::memory_order_release);
      (void)write_locked(held_);
      held_.clear();
    }
    written = write_locked(frame.bytes);
  }
  if (!written) {
    signal_initialize_outcome(frame.initialize_outcome, false);
    fail();
    return false;
  }
  signal_initialize_outcome(frame.initialize_outcome, frame.initialize_succeeded);
  return true;
}

bool StdioOutput::hold(OutgoingFrame& frame) {
  if (frame.id) in_flight_remove(in_flight_, *frame.id, frame.entry);
  bool written;
  {
    std::lock_guard lock(mutex_);
    if (failed_) return false;
    held_.append(frame.bytes);
    held_.push_back('\n');
    if (held_.size() < kHeldBound) {
      holding_.store(true, std::memory_order_release);
      return true;
    }
    holding_.store(false, std::memory_order_release);
    written = write_locked(held_);
    held_.clear();
  }
  if (!written) fail();
  return written;
}

bool StdioOutput::flush() {
  if (!holding_.load(std::memory_order_acquire)) return true;
  bool written;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return !failed_;
    holding_.store(false, std::memory_order_release);
    written = write_locked(held_);
    held_.clear();
  }
  if (!written) fail();
  return written;
}

bool StdioOutput::write_locked(const std::string& bytes) {
  const bool written = !failed_ && write_bytes(fd_, bytes);
  failed_ = !written;
  return written;
}

void StdioOutput::fail() {
  stop_.store(true);
  cancel_all_in_flight(in_flight_);
}

}  // namespace orvanta::mcp
