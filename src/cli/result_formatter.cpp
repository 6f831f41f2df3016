#include "cli/result_formatter.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <fmt/core.h>

#include "cli/cell_format.h"
#include "cli/display_width.h"
#include "cli/std_streams.h"
#include "cli/terminal.h"
#include "cli/text_grid.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"

namespace orvanta::cli {

namespace {

using sql::Row;
using sql::session::QueryResult;

void drop_final_line_break(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

std::string format_grid(const QueryResult& result, const ShellState& state) {
  std::optional<std::vector<std::string>> header;
  if (state.headers && !result.columns.empty()) header = result.columns;
  std::vector<std::vector<std::string>> cells;
  cells.reserve(result.rows.size());
  for (const Row& row : result.rows) {
    std::vector<std::string>& line = cells.emplace_back();
    line.reserve(row.size());
    for (const sql::Value& v : row) line.push_back(cell_text(v, state.null_value));
  }
  GridLayout layout;
  layout.borders = state.mode == OutputMode::Box ? &box_borders() : &table_borders();
  layout.fixed_widths = state.widths;
  if (auto columns = stdout_terminal_columns()) layout.max_width = *columns;
  std::string text = render_grid(header, cells, layout);
  const std::size_t n = result.rows.size();
  fmt::format_to(std::back_inserter(text), "\n({} row{})", n, n == 1 ? "" : "s");
  return text;
}

// Collects formatted rows. With a file descriptor it hands its text on
// whenever a row ends past kFlushBytes, so a long result is written as it is
// formatted instead of being held whole; without one it keeps everything.
class RowSink {
 public:
  explicit RowSink(int fd = -1) : fd_(fd) {}

  std::string& text() { return text_; }

  void row_done() {
    if (fd_ >= 0 && text_.size() >= kFlushBytes) flush();
  }

  // Writes what is left; the first write error, if any.
  Result<void, std::error_code> finish() {
    flush();
    if (error_) return std::unexpected(error_);
    return {};
  }

 private:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  void flush() {
    if (!error_ && !text_.empty()) {
      if (auto written = write_all(fd_, text_); !written) error_ = written.error();
    }
    text_.clear();
  }

  int fd_;
  std::string text_;
  std::error_code error_;
};

// Each formatter below writes its text with the final line break.

void format_csv(const QueryResult& result, const ShellState& state, RowSink& sink) {
  std::string& out = sink.text();
  auto append_line = [&out](const auto& fields, auto&& field_text) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_quote(field_text(fields[i]));
    }
    out += '\n';
  };
  if (state.headers && !result.columns.empty()) {
    append_line(result.columns, [](const std::string& name) -> std::string_view { return name; });
  }
  for (const Row& row : result.rows) {
    append_line(row, [&](const sql::Value& v) { return cell_text(v, state.null_value); });
    sink.row_done();
  }
}

// Appends `text` with every line after the first indented by two spaces: a
// row object rendered on its own, placed one level deep in the array. Rendered
// JSON strings hold no raw line feed, so every one found is a layout break.
void append_indented(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos;
       nl = text.find('\n', start)) {
    out.append(text, start, nl + 1 - start);
    out += "  ";
    start = nl + 1;
  }
  out.append(text, start);
}

// The pretty array of row objects, rendered one row at a time so that the
// whole result never exists as one JSON tree.
void format_json(const QueryResult& result, RowSink& sink) {
  std::string& out = sink.text();
  if (result.rows.empty()) {
    out += "[]\n";
    return;
  }
  out += '[';
  sql::CancelPoll poll;
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    const Row& row = result.rows[r];
    sql::JsonObject object;
    for (std::size_t j = 0; j < row.size(); ++j) {
      object.insert_or_assign(j < result.columns.size() ? result.columns[j] : "?",
                              cell_json(row[j]));
    }
    out += r == 0 ? "\n  " : ",\n  ";
    auto text = sql::render_json(sql::JsonValue::object(std::move(object)), true, poll);
    // Nothing here sets the cancel flag and the cells' JSON was nested within
    // the parser's limits, so a failed rendering is not expected; the row
    // still gets a value to keep the array valid.
    append_indented(out, text ? std::string_view(*text) : std::string_view("null"));
    sink.row_done();
  }
  out += "\n]\n";
}

void format_lines(const QueryResult& result, const ShellState& state, RowSink& sink) {
  std::size_t name_width = 0;
  for (const std::string& name : result.columns) name_width = std::max(name_width, name.size());
  std::string& out = sink.text();
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    if (r > 0) out += '\n';
    const Row& row = result.rows[r];
    for (std::size_t j = 0; j < row.size(); ++j) {
      const std::string_view name =
          j < result.columns.size() ? std::string_view(result.columns[j]) : std::string_view("?");
      // The field counts bytes, the padding characters: a non-ASCII name gets
      // more padding than its look needs, and is never cut.
      const std::size_t chars = code_point_count(name);
      if (chars < name_width) out.append(name_width - chars, ' ');
      out += name;
      out += " = ";
      out += cell_text(row[j], state.null_value);
      out += '\n';
    }
    sink.row_done();
  }
}

// Formats the rows of a csv, json or line result into `sink`; false for the
// grid modes, which lay out every row before printing the first.
bool format_streaming(const QueryResult& rows, const ShellState& state, RowSink& sink) {
  switch (state.mode) {
    case OutputMode::Box:
    case OutputMode::Table:
      return false;
    case OutputMode::Csv: format_csv(rows, state, sink); return true;
    case OutputMode::Json: format_json(rows, sink); return true;
    case OutputMode::Line: format_lines(rows, state, sink); return true;
  }
  return false;
}

const QueryResult* printable_rows(const sql::session::ExecutionResult& result) {
  const QueryResult* rows = result.as_query();
  if (rows == nullptr || (rows->columns.empty() && rows->rows.empty())) return nullptr;
  return rows;
}

}  // namespace

std::string format_result(const sql::session::ExecutionResult& result, const ShellState& state) {
  if (const auto* affected = result.as_rows_affected()) {
    return state.changes ? fmt::format("{} row(s) affected", affected->count) : std::string();
  }
  const QueryResult* rows = printable_rows(result);
  if (rows == nullptr) return std::string();
  RowSink sink;
  if (!format_streaming(*rows, state, sink)) return format_grid(*rows, state);
  std::string text = std::move(sink.text());
  drop_final_line_break(text);
  return text;
}

Result<void, std::error_code> print_result(const sql::session::ExecutionResult& result,
                                           const ShellState& state) {
  const QueryResult* rows = result.as_rows_affected() ? nullptr : printable_rows(result);
  if (rows != nullptr) {
    RowSink sink(state.output ? state.output->fd() : STDOUT_FILENO);
    if (format_streaming(*rows, state, sink)) return sink.finish();
  }
  const std::string text = format_result(result, state);
  if (text.empty()) return {};
  return write_output(state, text);
}

Result<void, std::error_code> write_output(const ShellState& state, std::string_view text) {
  const int fd = state.output ? state.output->fd() : STDOUT_FILENO;
  return write_all(fd, text, "\n");
}

}  // namespace orvanta::cli
