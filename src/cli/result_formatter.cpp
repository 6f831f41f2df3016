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

std::string format_csv(const QueryResult& result, const ShellState& state) {
  std::string out;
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
  }
  drop_final_line_break(out);
  return out;
}

std::string format_json(const QueryResult& result) {
  sql::JsonValue::Array objects;
  objects.reserve(result.rows.size());
  for (const Row& row : result.rows) {
    sql::JsonObject object;
    for (std::size_t j = 0; j < row.size(); ++j) {
      object.insert_or_assign(j < result.columns.size() ? result.columns[j] : "?",
                              cell_json(row[j]));
    }
    objects.push_back(sql::JsonValue::object(std::move(object)));
  }
  sql::CancelPoll poll;
  auto text = sql::render_json(sql::JsonValue::array(std::move(objects)), true, poll);
  return text ? std::move(*text) : std::string("[]");
}

std::string format_lines(const QueryResult& result, const ShellState& state) {
  std::size_t name_width = 0;
  for (const std::string& name : result.columns) name_width = std::max(name_width, name.size());
  std::string out;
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
  }
  drop_final_line_break(out);
  return out;
}

}  // namespace

std::string format_result(const sql::session::ExecutionResult& result, const ShellState& state) {
  if (const auto* affected = result.as_rows_affected()) {
    return state.changes ? fmt::format("{} row(s) affected", affected->count) : std::string();
  }
  const QueryResult* rows = result.as_query();
  if (rows == nullptr || (rows->columns.empty() && rows->rows.empty())) return std::string();
  switch (state.mode) {
    case OutputMode::Box:
    case OutputMode::Table:
      return format_grid(*rows, state);
    case OutputMode::Csv: return format_csv(*rows, state);
    case OutputMode::Json: return format_json(*rows);
    case OutputMode::Line: return format_lines(*rows, state);
  }
  return std::string();
}

Result<void, std::error_code> write_output(const ShellState& state, std::string_view text) {
  const int fd = state.output ? state.output->fd() : STDOUT_FILENO;
  return write_all(fd, text, "\n");
}

}  // namespace orvanta::cli
