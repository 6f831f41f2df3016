#include "cli/result_formatter.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/core.h>

#include "cli/cell_format.h"
#include "cli/display_width.h"
#include "cli/std_streams.h"
#include "cli/terminal.h"
#include "cli/text_grid.h"
#include "common/printable_text.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"

namespace orvanta::cli {

namespace {

using sql::Row;
using sql::session::QueryResult;

// Text is handed to the file whenever a row ends past this many bytes.
constexpr std::size_t kFlushBytes = 64 * 1024;

bool is_grid(OutputMode mode) { return mode == OutputMode::Box || mode == OutputMode::Table; }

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

// One row as a pretty JSON object, rendered as a tree: members in key order,
// the last of equal names kept, values beyond the names under "?".
void append_json_object(std::string& out, const Row& row, const std::vector<std::string>& names) {
  sql::JsonObject object;
  for (std::size_t j = 0; j < row.size(); ++j) {
    object.insert_or_assign(j < names.size() ? names[j] : "?", cell_json(row[j]));
  }
  sql::CancelPoll poll;
  auto text = sql::render_json(sql::JsonValue::object(std::move(object)), true, poll);
  // Nothing here sets the cancel flag and the cells' JSON was nested within
  // the parser's limits, so a failed rendering is not expected; the row
  // still gets a value to keep the array valid.
  append_indented(out, text ? std::string_view(*text) : std::string_view("null"));
}

// The csv header line, when headers are on and there are names.
void append_csv_header(std::string& out, const std::vector<std::string>& names, const ShellState& state) {
  if (!state.headers || names.empty()) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    append_csv_field(out, names[i]);
  }
  out += '\n';
}

// The names as the text layouts show them, their control characters escaped.
std::vector<std::string> shown_names(std::vector<std::string> names) {
  for (std::string& name : names) escape_control_characters(name, 0, false);
  return names;
}

// The line layout's "name = " for a column name padded to `width` bytes. The
// field counts bytes, the padding characters: a non-ASCII name gets more
// padding than its look needs, and is never cut.
std::string line_label(std::string_view name, std::size_t width) {
  std::string label;
  const std::size_t chars = code_point_count(name);
  if (chars < width) label.append(width - chars, ' ');
  label += name;
  label += " = ";
  return label;
}


}  // namespace

bool shows_escapes(OutputMode mode) noexcept { return mode != OutputMode::Csv && mode != OutputMode::Json; }

// Hands a grid's text on as it grows.
class GridFlush final : public GridOutput {
 public:
  explicit GridFlush(ResultPrinter& printer) : printer_(printer) {}
  void row_done(std::string&) override { printer_.flush_if_full(); }

 private:
  ResultPrinter& printer_;
};

// What a mode works out once from the column names.
struct ResultPrinter::Layout {
  // line: "name = " per column, and the label of values beyond the names.
  std::vector<std::string> labels;
  std::string extra_label;
  // json: the members of a row as wide as the names, in the order the
  // object writes them: the column and the text before its value.
  struct Member {
    std::size_t column;
    std::string prefix;
  };
  std::vector<Member> members;
  // box, table: every cell's text, per row.
  std::vector<std::vector<std::string>> cells;
};

ResultPrinter::ResultPrinter(const ShellState& state)
    : state_(state), fd_(state.output ? state.output->fd() : STDOUT_FILENO) {}

ResultPrinter::ResultPrinter(const ShellState& state, Collect) : state_(state), fd_(-1) {}

ResultPrinter::~ResultPrinter() = default;

bool ResultPrinter::columns(const std::vector<std::string>& names) {
  names_ = names;
  layout_ = std::make_unique<Layout>();
  Layout& layout = *layout_;
  switch (state_.mode) {
    case OutputMode::Line: {
      const std::vector<std::string> shown = shown_names(names);
      std::size_t width = 0;
      for (const std::string& name : shown) width = std::max(width, name.size());
      for (const std::string& name : shown) layout.labels.push_back(line_label(name, width));
      layout.extra_label = line_label("?", width);
      break;
    }
    case OutputMode::Json: {
      // The object decides order and which of equal names stays; each
      // member's value is the column it came from.
      sql::JsonObject order;
      for (std::size_t j = 0; j < names.size(); ++j) {
        order.insert_or_assign(names[j], sql::JsonValue::number(std::to_string(j)));
      }
      for (const sql::JsonMember& member : order) {
        std::string prefix = "\n    ";
        sql::append_json_string(prefix, member.key);
        prefix += ": ";
        layout.members.push_back({std::stoul(member.value.number_text()), std::move(prefix)});
      }
      break;
    }
    case OutputMode::Box:
    case OutputMode::Table:
    case OutputMode::Csv:
      break;
  }
  return true;
}

bool ResultPrinter::row(Row& row) {
  add_row(row);
  flush_if_full();
  return !error_;
}

sql::plan::RowTextFormatter* ResultPrinter::text_formatter() {
  // Only rows written as they come (not a grid) and written to a file.
  return fd_ >= 0 && !is_grid(state_.mode) ? this : nullptr;
}

void ResultPrinter::format_row(const Row& row, std::string& out) const { append_row(row, out, false); }

bool ResultPrinter::take_rows(std::string& text, std::size_t rows) {
  if (rows == 0) return !error_;
  std::string_view run = text;
  if (rows_ == 0) {
    // What only the first row has, in place of what every later row has.
    switch (state_.mode) {
      case OutputMode::Csv: append_csv_header(text_, names_, state_); break;
      case OutputMode::Json:  // "[\n  " opens the array where ",\n  " goes on
        text_ += '[';
        run.remove_prefix(1);
        break;
      case OutputMode::Line: run.remove_prefix(1); break;  // no blank line before it
      case OutputMode::Box:
      case OutputMode::Table: break;
    }
  }
  rows_ += rows;
  text_ += run;
  flush_if_full();
  return !error_;
}

void ResultPrinter::add_row(const Row& row) {
  if (!layout_) columns({});
  const bool first = rows_++ == 0;
  if (is_grid(state_.mode)) {
    std::vector<std::string>& line = layout_->cells.emplace_back();
    line.reserve(row.size());
    for (const sql::Value& v : row) {
      line.push_back(cell_text(v, state_.null_value));
      escape_control_characters(line.back(), 0, true);
    }
    return;
  }
  append_row(row, text_, first);
}

void ResultPrinter::append_row(const Row& row, std::string& out, bool first) const {
  const Layout& layout = *layout_;
  switch (state_.mode) {
    case OutputMode::Box:
    case OutputMode::Table: return;  // kept as cells by add_row
    case OutputMode::Csv: {
      if (first) append_csv_header(out, names_, state_);
      std::string cell;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += ',';
        const sql::Value& v = row[i];
        if (v.tag() == sql::TypeTag::Text) {
          append_csv_field(out, v.as_text());
        } else if (v.tag() == sql::TypeTag::Integer) {
          append_cell_text(out, v, state_.null_value);  // digits and a sign: never quoted
        } else {
          cell.clear();
          append_cell_text(cell, v, state_.null_value);
          append_csv_field(out, cell);
        }
      }
      out += '\n';
      return;
    }
    case OutputMode::Json: {
      out += first ? "[\n  " : ",\n  ";
      const std::size_t mark = out.size();
      if (row.size() == names_.size() && !layout.members.empty()) {
        out += '{';
        bool scalar = true;
        for (std::size_t m = 0; m < layout.members.size() && scalar; ++m) {
          if (m > 0) out += ',';
          out += layout.members[m].prefix;
          scalar = append_scalar_json(out, row[layout.members[m].column]);
        }
        if (scalar) {
          out += "\n  }";
          return;
        }
        out.resize(mark);  // a structured value: the row goes through the tree
      }
      append_json_object(out, row, names_);
      return;
    }
    case OutputMode::Line: {
      if (!first) out += '\n';
      for (std::size_t j = 0; j < row.size(); ++j) {
        out += j < layout.labels.size() ? layout.labels[j] : layout.extra_label;
        const std::size_t value = out.size();
        append_cell_text(out, row[j], state_.null_value);
        escape_control_characters(out, value, true);
        out += '\n';
      }
      return;
    }
  }
}

void ResultPrinter::flush_if_full() {
  if (fd_ >= 0 && text_.size() >= kFlushBytes) (void)flush();
}

Result<void, std::error_code> ResultPrinter::flush() {
  if (fd_ >= 0 && !error_ && !text_.empty()) {
    if (auto written = write_all(fd_, text_); !written) error_ = written.error();
  }
  if (fd_ >= 0) text_.clear();
  if (error_) return std::unexpected(error_);
  return {};
}

Result<void, std::error_code> ResultPrinter::finish(const sql::session::ExecutionResult& result) {
  if (const auto* affected = result.as_rows_affected()) {
    if (state_.changes) text_ += fmt::format("{} row(s) affected\n", affected->count);
    return flush();
  }
  const QueryResult* query = result.as_query();
  if (query == nullptr) return flush();
  if (!layout_) columns(query->columns);
  for (const Row& row : query->rows) {
    add_row(row);
    flush_if_full();
  }
  // A result with neither columns nor rows prints nothing.
  if (rows_ == 0 && names_.empty()) return flush();
  switch (state_.mode) {
    case OutputMode::Box:
    case OutputMode::Table: {
      std::optional<std::vector<std::string>> header;
      if (state_.headers && !names_.empty()) header = shown_names(names_);
      GridLayout grid;
      grid.borders = state_.mode == OutputMode::Box ? &box_borders() : &table_borders();
      grid.fixed_widths = state_.widths;
      if (auto columns = stdout_terminal_columns()) grid.max_width = *columns;
      GridFlush output(*this);
      write_grid(header, layout_->cells, grid, text_, output);
      layout_->cells = {};
      fmt::format_to(std::back_inserter(text_), "({} row{})\n", rows_, rows_ == 1 ? "" : "s");
      break;
    }
    case OutputMode::Csv:
      if (rows_ == 0) append_csv_header(text_, names_, state_);
      break;
    case OutputMode::Json: text_ += rows_ == 0 ? "[]\n" : "\n]\n"; break;
    case OutputMode::Line: break;
  }
  return flush();
}

Result<void, std::error_code> ResultPrinter::abandon() {
  if (rows_ == 0 || is_grid(state_.mode)) {
    text_.clear();
    return {};
  }
  if (state_.mode == OutputMode::Json) text_ += "\n]\n";
  return flush();
}

std::string ResultPrinter::take_text() {
  std::string text = std::move(text_);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string format_result(const sql::session::ExecutionResult& result, const ShellState& state) {
  ResultPrinter printer(state, ResultPrinter::Collect{});
  (void)printer.finish(result);
  return printer.take_text();
}

Result<void, std::error_code> write_output(const ShellState& state, std::string_view text) {
  const int fd = state.output ? state.output->fd() : STDOUT_FILENO;
  return write_all(fd, text, "\n");
}

}  // namespace orvanta::cli
