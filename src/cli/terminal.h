// The terminal facts the shell depends on, and the passphrase prompt.
//
// Layer: cli.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "common/secret_buffer.h"

namespace orvanta::cli {

bool is_terminal(int fd) noexcept;

// The width in columns of the terminal standard output is, or none when it is
// not a terminal (or reports no width).
std::optional<std::uint16_t> stdout_terminal_columns() noexcept;

// Shows `prompt` on the controlling terminal (standard error when there is
// none) and reads one line with echo switched off, without its line break.
// Echo is restored on every path. An interrupting signal ends the prompt with
// its error, so that Ctrl-C is not swallowed.
Result<SecretBuffer, std::error_code> read_hidden_line(std::string_view prompt);

}  // namespace orvanta::cli
