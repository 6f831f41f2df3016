// Running one collected SQL text: its result in the state's output mode, its
// error on standard error and, with the timer on, the run-time line.
//
// Layer: cli.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cli/shell_state.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::cli {

// "Run Time: 0.012s": the seconds since `start`, three decimals.
std::string run_time_line(std::chrono::steady_clock::time_point start);

// The interactive form: an error's "Error:" label is bold red when the state
// allows colour.
void run_statement(sql::session::Connection& connection, std::string_view sql,
                   const ShellState& state);

// The piped loop's form: errors never in colour. True when the statement
// succeeded and its result and run-time line were written.
bool run_piped_statement(sql::session::Connection& connection, std::string_view sql,
                         const ShellState& state);

}  // namespace orvanta::cli
