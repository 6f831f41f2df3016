/*
 * Runs one SQL text and prints its rows, its error or its run time. Both public forms share
 * execute_and_print and differ in whether the error label may be coloured and whether the caller
 * learns the outcome. Rows go to a ResultPrinter during execution, which is then closed by finish
 * on success or by abandon on failure.
 */
#include "cli/statement_executor.h"

#include <fmt/core.h>

#include "cli/result_formatter.h"
#include "cli/shell_helper.h"
#include "cli/std_streams.h"
#include "sql/session/connection.h"

namespace orvanta::cli {

std::string run_time_line(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double seconds =
      elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
  return fmt::format("Run Time: {:.3f}s", seconds);
}

namespace {

void report_write_error(std::error_code error) {
  write_error(fmt::format("Error writing output: {}\n", system_error_text(error)));
}

bool write_or_report(const ShellState& state, std::string_view text) {
  if (auto written = write_output(state, text); !written) {
    report_write_error(written.error());
    return false;
  }
  return true;
}


bool execute_and_print(sql::session::Connection& connection, std::string_view sql,
                       const ShellState& state, bool colour) {
  // Taken before execution and read after finish, so the reported time includes printing the
  // result.
  const auto start = std::chrono::steady_clock::now();
  ResultPrinter printer(state);
  auto result = connection.execute_streamed(sql, printer);
  if (!result) {
    // The rows that came before the failure are printed first, as they
    // would have been had the output kept pace with them.
    if (auto printed = printer.abandon(); !printed) report_write_error(printed.error());
    // Only the label carries colour codes; the message alone is escaped, so the codes are not
    // escaped with it.
    const std::string label = colour ? paint(ColourStyle::BoldRed, "Error:") : "Error:";
    write_error(fmt::format("{} {}\n", label, printable_message(result.error().message())));
    return false;
  }
  if (auto printed = printer.finish(*result); !printed) {
    report_write_error(printed.error());
    return false;
  }
  // Reached only when the result was written; a failed write of this line also makes the statement
  // count as failed.
  if (state.timer && !write_or_report(state, run_time_line(start))) return false;
  return true;
}

}  // namespace

// The outcome is dropped because any failure has already been reported on standard error.
void run_statement(sql::session::Connection& connection, std::string_view sql,
                   const ShellState& state) {
  (void)execute_and_print(connection, sql, state, state.color);
}

bool run_piped_statement(sql::session::Connection& connection, std::string_view sql,
                         const ShellState& state) {
  // Passes false in place of state.color, so the label stays plain whatever the state says.
  return execute_and_print(connection, sql, state, false);
}

}  // namespace orvanta::cli
