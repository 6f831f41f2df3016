#include "cli/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/std_streams.h"

namespace orvanta::cli {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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

// Reads up to the line break (or the end of input) into `line`.
Result<void, std::error_code> read_line(int fd, SecretBuffer& line) {
  std::uint8_t byte = 0;
  for (;;) {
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
    ORV_CHECK(write_all(terminal.out(), prompt));
    read = read_line(terminal.in(), line);
  }
  // The typed line break was not echoed; an interrupted prompt needs one too.
  (void)write_all(terminal.out(), "\n");
  if (!read) return std::unexpected(read.error());
  return line;
}

}  // namespace orvanta::cli
