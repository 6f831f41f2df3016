// Turning the result of one statement into the text the shell prints, in the
// output mode of the shell's state, and writing such a text to the state's
// output target.
//
// Layer: cli.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "cli/shell_state.h"
#include "common/result.h"

namespace orvanta::sql::session {
class ExecutionResult;
}

namespace orvanta::cli {

// The text to print for `result`, without a final line break; empty when
// nothing is to be printed (a statement without rows, a count while change
// reporting is off, a result with neither columns nor rows).
std::string format_result(const sql::session::ExecutionResult& result, const ShellState& state);

// Prints the text of `result` (as format_result, with a final line break) to
// the state's output file or standard output; csv, json and line rows are
// written as they are formatted, a few rows at a time.
Result<void, std::error_code> print_result(const sql::session::ExecutionResult& result,
                                           const ShellState& state);

// Writes `text` and a line break to the state's output file, or to standard
// output when none is open.
Result<void, std::error_code> write_output(const ShellState& state, std::string_view text);

}  // namespace orvanta::cli
