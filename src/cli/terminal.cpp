#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/std_streams.h"

namespace orvanta::cli {

namespace {

// The controlling terminal opened for the prompt, or standard input and
// standard error when the process has none.
class PromptTerminal {
 public:
  PromptTerminal() {
    tty_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_ >= 0) {
      in_ = tty_;
      out_ = tty_;
    }
  }
  ~PromptTerminal() {
    if (tty_ >= 0) ::close(tty_);
  }
  PromptTerminal(const PromptTerminal&) = delete;
  PromptTerminal& operator=(const PromptTerminal&) = delete;

  int in() const noexcept { return in_; }
  int out() const noexcept { return out_; }

 private:
  int tty_ = -1;
  int in_ = STDIN_FILENO;
  int out_ = STDERR_FILENO;
};

// Switches echo off for its lifetime; restores the saved settings on every exit.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  ~EchoOff() {
    if (active_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  Result<void, std::error_code> engage() {
    if (::tcgetattr(fd_, &saved_) != 0) return std::unexpected(last_error());
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return std::unexpected(last_error());
    active_ = true;
    return {};
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Holds SIGINT back from this thread for its lifetime. The prompt waits with
// the signal let through only inside ppoll, so that a Ctrl-C pressed once the
// prompt is shown always ends the wait: delivered between two calls, it would
// run the process's handler and leave read() blocked.
class InterruptHold {
 public:
  InterruptHold() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    held_ = ::pthread_sigmask(SIG_BLOCK, &interrupt, &saved_) == 0;
    waiting_ = saved_;
    sigdelset(&waiting_, SIGINT);
  }
  ~InterruptHold() {
    if (held_) (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

  // Waits until `fd` is readable; an interrupting signal fails with EINTR.
  Result<void, std::error_code> wait_readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    if (::ppoll(&p, 1, nullptr, held_ ? &waiting_ : nullptr) < 0) {
      return std::unexpected(last_error());
    }
    return {};
  }

 private:
  sigset_t saved_{};
  sigset_t waiting_{};
  bool held_ = false;
};

// Reads up to the line break (or the end of input) into `line`.
Result<void, std::error_code> read_line(int fd, const InterruptHold& hold, SecretBuffer& line) {
  std::uint8_t byte = 0;
  for (;;) {
    ORV_CHECK(hold.wait_readable(fd));
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0) {
      byte = 0;
      return std::unexpected(last_error());
    }
    if (n == 0 || byte == '\n') break;
    line.append(std::span(&byte, 1));
  }
  byte = 0;
  if (!line.empty() && line[line.size() - 1] == '\r') line.resize(line.size() - 1);
  return {};
}

}  // namespace

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

std::optional<std::uint16_t> stdout_terminal_columns() noexcept {
  if (!is_terminal(STDOUT_FILENO)) return std::nullopt;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

Result<SecretBuffer, std::error_code> read_hidden_line(std::string_view prompt) {
  PromptTerminal terminal;
  SecretBuffer line;
  Result<void, std::error_code> read;
  {
    EchoOff echo(terminal.in());
    ORV_CHECK(echo.engage());
    InterruptHold hold;
    ORV_CHECK(write_all(terminal.out(), prompt));
    read = read_line(terminal.in(), hold, line);
  }
  // The typed line break was not echoed; an interrupted prompt needs one too.
  (void)write_all(terminal.out(), "\n");
  if (!read) return std::unexpected(read.error());
  return line;
}

}  // namespace orvanta::cli
