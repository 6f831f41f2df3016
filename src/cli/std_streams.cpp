/*
 * Writes text straight to file descriptors and prepares error texts for display. Messages and
 * results share write_all, which loops until both parts are out or a real error occurs.
 */
#include "cli/std_streams.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "common/printable_text.h"

namespace orvanta::cli {

Result<void, std::error_code> write_all(int fd, std::string_view head, std::string_view tail) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(tail.data()), tail.size()}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    // Empty parts are skipped first, so two empty texts succeed without a system call.
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    auto done = static_cast<std::size_t>(n);
    // Steps over the parts written whole, then into the partial one: with parts of 5 and 10 bytes
    // and 8 written, the tail resumes at offset 3 with 7 left.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

// Call it right after the failure, since a later call may overwrite errno.
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

void write_error(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

std::string printable_message(std::string_view text) {
  std::string shown(text);
  escape_control_characters(shown, 0, /*keep_line_feeds=*/true);
  return shown;
}

std::string system_error_text(const std::error_code& error) { return error.message(); }

}  // namespace orvanta::cli
