/*
 * Switches a terminal to raw input and back, keeping file-level copies of the descriptor and saved
 * settings because a signal handler cannot reach the object. The constructor saves, installs
 * handlers, then engages; the destructor undoes this in reverse. Window-size changes travel
 * separately, through a flag the handler sets and take_change clears.
 */
#include "cli/raw_terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <csignal>

namespace orvanta::cli {

namespace {

// What the handler of a terminating signal needs: one editor reads at a time.
int g_raw_fd = -1;
termios g_raw_saved{};

constexpr std::array<int, 3> kTerminating = {SIGTERM, SIGHUP, SIGQUIT};
std::array<struct sigaction, 3> g_previous{};
// True where the restoring handler is installed, so only those signals are given back.
std::array<bool, 3> g_taken{};

extern "C" void restore_then_terminate(int signal_number) {
  if (g_raw_fd >= 0) (void)::tcsetattr(g_raw_fd, TCSADRAIN, &g_raw_saved);
  for (std::size_t i = 0; i < kTerminating.size(); ++i) {
    // The earlier action must be back before raise, or the signal would enter this handler again.
    if (kTerminating[i] == signal_number) (void)::sigaction(signal_number, &g_previous[i], nullptr);
  }
  // Blocked until this handler returns, then delivered with the default action.
  (void)::raise(signal_number);
}

// Only signals that would end the process take the restoring handler; one a
// host process handles or ignores is left to it.
void take_terminating_signals() {
  for (std::size_t i = 0; i < kTerminating.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kTerminating[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = restore_then_terminate;
    sigemptyset(&action.sa_mask);
    g_taken[i] = ::sigaction(kTerminating[i], &action, &g_previous[i]) == 0;
  }
}

void give_back_terminating_signals() {
  for (std::size_t i = 0; i < kTerminating.size(); ++i) {
    if (g_taken[i]) (void)::sigaction(kTerminating[i], &g_previous[i], nullptr);
    g_taken[i] = false;
  }
}

// The type the language lets a handler write while other code reads it.
volatile std::sig_atomic_t g_window_changed = 0;
struct sigaction g_previous_winch {};

extern "C" void note_window_change(int) { g_window_changed = 1; }

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) return;
  // Set before the handlers are installed, since a signal may arrive right after.
  g_raw_fd = fd_;
  g_raw_saved = saved_;
  take_terminating_signals();
  engaged_ = engage();
  if (!engaged_) {
    give_back_terminating_signals();
    g_raw_fd = -1;
  }
}

RawMode::~RawMode() {
  if (!engaged_) return;
  // Settings go back while the handlers still stand; the other order would let a signal end the
  // process in raw mode.
  restore();
  give_back_terminating_signals();
  g_raw_fd = -1;
}

bool RawMode::engage() {
  termios raw = saved_;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  // With ISIG off, Ctrl-C and Ctrl-Z arrive as bytes rather than signals, so suspend() sends
  // SIGTSTP itself.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // A read waits for at least one byte, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return ::tcsetattr(fd_, TCSADRAIN, &raw) == 0;
}

void RawMode::restore() noexcept { (void)::tcsetattr(fd_, TCSADRAIN, &saved_); }

void RawMode::suspend() {
  if (!engaged_) return;
  restore();
  (void)::kill(0, SIGTSTP);  // the whole process group, as the terminal would
  engaged_ = engage();
}

WindowChangeWatch::WindowChangeWatch() {
  g_window_changed = 0;
  struct sigaction action {};
  action.sa_handler = note_window_change;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGWINCH, &action, &g_previous_winch);
}

WindowChangeWatch::~WindowChangeWatch() { (void)::sigaction(SIGWINCH, &g_previous_winch, nullptr); }

bool WindowChangeWatch::take_change() noexcept {
  const bool changed = g_window_changed != 0;
  g_window_changed = 0;
  return changed;
}

std::size_t terminal_columns(int fd) noexcept {
  winsize size{};
  // A reported width of 0 counts as none, so the result is never 0.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace orvanta::cli
