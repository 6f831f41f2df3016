// Writing to the standard streams and to result files.
//
// Layer: cli. The shell writes through the file descriptors themselves, not
// through a buffered stream: each message or result reaches its target whole
// and at once, a failed write is seen where it happens, and nothing is left
// in a buffer when the shell runs inside a Python process that has buffers of
// its own on the same descriptors.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace orvanta::cli {

// Writes `head` and then `tail` completely, retrying after interruptions and
// short writes.
Result<void, std::error_code> write_all(int fd, std::string_view head, std::string_view tail = {});

// A diagnostic to standard error; a failure to write it has nowhere to go and
// is ignored. A message that may name stored objects goes through
// printable_message first.
void write_error(std::string_view text);

// A message (an error, a warning, a sync report) as the shell writes it:
// the names in it may be stored ones, from this database or a peer, so its
// control characters are escaped as the result grid escapes them (line feeds
// stay line breaks). A message is never data, in any output mode.
std::string printable_message(std::string_view text);

// The error of the last failed system call (errno).
std::error_code last_error() noexcept;

// The operating system's text for an error code ("Broken pipe").
std::string system_error_text(const std::error_code& error);

}  // namespace orvanta::cli
