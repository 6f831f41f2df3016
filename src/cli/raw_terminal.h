// The terminal under the line editor: raw mode for the time of one read, the
// window width, and the signals that concern them.
//
// Layer: cli. Raw mode is left on every path: when the read returns, when the
// process is stopped (Ctrl-Z), and when a terminating signal arrives while the
// editor reads (the settings are put back before the signal takes its course).
#pragma once

#include <termios.h>

#include <cstddef>

namespace orvanta::cli {

class RawMode {
 public:
  // Engages raw mode on `fd` (a terminal); engaged() says whether it worked.
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool engaged() const noexcept { return engaged_; }
  // Stops the process as Ctrl-Z would in a cooked terminal, with the settings
  // restored meanwhile, and engages raw mode again once it is continued.
  void suspend();

 private:
  bool engage();
  void restore() noexcept;

  int fd_;
  termios saved_{};
  bool engaged_ = false;
};

// Notes window-size changes for its lifetime.
class WindowChangeWatch {
 public:
  WindowChangeWatch();
  ~WindowChangeWatch();
  WindowChangeWatch(const WindowChangeWatch&) = delete;
  WindowChangeWatch& operator=(const WindowChangeWatch&) = delete;

  // Whether the window changed since the last call.
  bool take_change() noexcept;
};

// The terminal's width in columns; 80 when it reports none.
std::size_t terminal_columns(int fd) noexcept;

}  // namespace orvanta::cli
