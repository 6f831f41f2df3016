// Turning the result of one statement into the text the shell prints, in the
// output mode of the shell's state, and writing such a text to the state's
// output target.
//
// Layer: cli.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/shell_state.h"
#include "common/result.h"
#include "sql/session/row_receiver.h"

namespace orvanta::sql::session {
class ExecutionResult;
}

namespace orvanta::cli {

// Whether `mode` shows control characters as escapes, as the result grid
// does: the text layouts (box, table, line) do; csv and json carry text as
// data. Listings of stored names (.tables, .schema, .indexes) follow it.
bool shows_escapes(OutputMode mode) noexcept;

// Prints one statement's result as its rows arrive (a RowReceiver for
// Connection::execute_streamed). csv, json and line rows are formatted as
// they come and written whenever some 64 KiB have gathered; the box and table
// grids need every cell for their widths, so they keep the cells' text (not
// the rows) and print once the statement has ended. Nothing is written before
// the first row: a statement that fails before it prints nothing.
//
// Values come from anyone who can write rows, so the text layouts (box,
// table, line) show the control characters of names and values as escapes
// ("\x1b", "\u009b"; a value's line feeds stay line breaks): no row sends a
// sequence to the terminal. csv and json carry values as data.
//
// csv, json and line rows may also be formatted on other threads
// (text_formatter): each row's text is then the text it has after the
// first row, and the first run taken gets the result's opening in its place.
class ResultPrinter final : public sql::session::RowReceiver, private sql::plan::RowTextFormatter {
 public:
  // Writes to the state's output file, or standard output when none is open.
  explicit ResultPrinter(const ShellState& state);
  ~ResultPrinter() override;
  ResultPrinter(const ResultPrinter&) = delete;
  ResultPrinter& operator=(const ResultPrinter&) = delete;

  bool columns(const std::vector<std::string>& names) override;
  bool row(sql::Row& row) override;
  sql::plan::RowTextFormatter* text_formatter() override;

  // After the statement ended well with `result` (its rows handed over
  // already, or still in it): prints what is left, and for a count or
  // Done what those print. The first write error, if any.
  Result<void, std::error_code> finish(const sql::session::ExecutionResult& result);
  // After the statement failed: the rows handed over before the failure are
  // printed (a json array is closed, so that it stays valid); a grid prints
  // nothing. The first write error, if any.
  Result<void, std::error_code> abandon();

  // The collecting form: keeps the text instead of writing it.
  struct Collect {};
  ResultPrinter(const ShellState& state, Collect);
  // The text kept, without its final line break.
  std::string take_text();

 private:
  struct Layout;
  friend class GridFlush;
  void add_row(const sql::Row& row);
  // A csv, json or line row's text; `first`: the result's first row.
  void append_row(const sql::Row& row, std::string& out, bool first) const;
  void format_row(const sql::Row& row, std::string& out) const override;
  bool take_rows(std::string& text, std::size_t rows) override;
  void flush_if_full();
  Result<void, std::error_code> flush();

  const ShellState& state_;
  int fd_;  // -1: collecting
  std::string text_;
  std::error_code error_;
  std::size_t rows_ = 0;
  std::vector<std::string> names_;
  std::unique_ptr<Layout> layout_;
};

// The text to print for `result`, without a final line break; empty when
// nothing is to be printed (a statement without rows, a count while change
// reporting is off, a result with neither columns nor rows).
std::string format_result(const sql::session::ExecutionResult& result, const ShellState& state);

// Writes `text` and a line break to the state's output file, or to standard
// output when none is open.
Result<void, std::error_code> write_output(const ShellState& state, std::string_view text);

}  // namespace orvanta::cli
