/*
 * Draws rows of text cells as a bordered grid in two passes. The first measures the header and all
 * rows to settle one text width per column, then narrows the free columns if the layout sets a
 * maximum; the second writes borders and cells against those widths. Both public functions share
 * these passes and differ in delivery: one returns the whole text, the other lets an output take
 * it after each row. Widths here exclude the padding, which is added only when a line is drawn.
 */
#include "cli/text_grid.h"

#include <algorithm>

#include "cli/display_width.h"

namespace orvanta::cli {

namespace {

constexpr std::uint64_t kMaxFixedWidth = 65535;
constexpr std::size_t kPadding = 2;  // one space on each side

// A cell split at its line breaks.
std::vector<std::string_view> cell_lines(std::string_view text) {
  // The result holds at least one line: an empty text gives one empty line, and "a\n" gives "a"
  // and an empty line. The views point into `text`, so they are valid only as long as the cell is.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Measures display columns, not bytes. The text counts as wide as its widest line, since the lines
// are drawn below one another.
std::size_t natural_width(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return display_width(text);
  std::size_t widest = 0;
  for (std::string_view line : cell_lines(text)) widest = std::max(widest, display_width(line));
  return widest;
}

// Narrows the free columns so that the text areas sum to at most `budget`:
// columns narrower than an even share keep their width; the others share
// what is left equally (at least one column each).
void fit_free_columns(std::vector<std::size_t>& text_widths, const std::vector<bool>& fixed,
                      std::size_t budget) {
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < text_widths.size(); ++i) {
    if (fixed[i]) {
      // Fixed columns are served first. The subtraction is capped because the budget is unsigned:
      // fixed columns wider than the whole budget leave 0, not a huge number.
      budget -= std::min(budget, text_widths[i]);
    } else {
      free.push_back(i);
    }
  }
  std::size_t natural_sum = 0;
  for (std::size_t i : free) natural_sum += text_widths[i];
  if (free.empty() || natural_sum <= budget) return;
  // Ascending order lets the loop below settle the narrow columns first. Stability keeps equally
  // wide columns in grid order, so the leftmost of them get the spare columns.
  std::stable_sort(free.begin(), free.end(), [&](std::size_t a, std::size_t b) {
    return text_widths[a] < text_widths[b];
  });
  std::size_t next = 0;
  while (next < free.size()) {
    // Each column kept at its own width gives what it does not use to the rest, so the share never
    // shrinks as the loop goes on. Widths 3, 10 and 20 with budget 20: the share is 6, so 3 stays
    // and 17 remain; the next share is 8, which 10 exceeds, so the loop stops.
    const std::size_t share = budget / (free.size() - next);
    if (text_widths[free[next]] > share) break;
    budget -= text_widths[free[next]];
    ++next;
  }
  const std::size_t left = free.size() - next;
  for (std::size_t k = 0; next + k < free.size(); ++k) {
    // The remainder goes out one column at a time from the front. In the example above, 17 over
    // two columns gives 9 and 8, and the total is 3 + 9 + 8 = 20.
    const std::size_t share = budget / left + (k < budget % left ? 1 : 0);
    // A column never drops to width 0, so with a very small budget the grid comes out wider than
    // asked.
    text_widths[free[next + k]] = std::max<std::size_t>(share, 1);
  }
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Appends lines to a string it does not own. Borders, widths and string are held by reference and
// must outlive the writer; the string may be emptied between calls, as nothing here remembers a
// position in it.
class GridWriter {
 public:
  GridWriter(const BorderSet& b, const std::vector<std::size_t>& text_widths, std::string& out)
      : b_(b), widths_(text_widths), out_(out) {}

  // The bytes of `lines` lines of one-line cells at most.
  std::size_t bytes_for(std::size_t lines) const {
    // Text widths 3 and 5 make 3 borders + 5 + 7 = 15 columns, counted as 15 * 3 + 1 = 46 bytes
    // per line with the line break.
    std::size_t columns = widths_.size() + 1;  // border characters of one line
    for (std::size_t w : widths_) columns += w + kPadding;
    constexpr std::size_t kMaxBorderBytes = 3;  // UTF-8 of the box-drawing characters
    return lines * (columns * kMaxBorderBytes + 1);
  }

  void rule(std::string_view left, std::string_view fill, std::string_view cross,
            std::string_view right) {
    out_ += left;
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      if (i > 0) out_ += cross;
      // The fill also covers the padding, so the crosses stand exactly under the vertical lines of
      // the rows.
      out_ += repeat(fill, widths_[i] + kPadding);
    }
    out_ += right;
    out_ += '\n';
  }

  void row(const std::vector<std::string>& cells) {
    if (write_in_one_line(cells)) return;
    std::vector<std::vector<std::string>> wrapped(widths_.size());
    std::size_t height = 1;
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      // A row shorter than the grid is filled up with empty cells.
      const std::string_view text = i < cells.size() ? std::string_view(cells[i]) : "";
      for (std::string_view line : cell_lines(text)) {
        // Line breaks split a cell first and wrapping then works on each line alone, so text from
        // two lines is never joined.
        for (std::string& piece : wrap_line(line, widths_[i])) wrapped[i].push_back(std::move(piece));
      }
      height = std::max(height, wrapped[i].size());
    }
    for (std::size_t line = 0; line < height; ++line) {
      out_ += b_.left();
      for (std::size_t i = 0; i < widths_.size(); ++i) {
        if (i > 0) out_ += b_.vertical();
        const std::string_view text =
            line < wrapped[i].size() ? std::string_view(wrapped[i][line]) : std::string_view();
        out_ += ' ';
        out_ += text;
        // Fills the column and adds the right padding: a 3-wide piece in a 5-wide column gets 5 -
        // 3 + 1 = 3 spaces. The cap keeps the unsigned difference from wrapping around if a piece
        // is wider than its column.
        out_.append(widths_[i] - std::min(widths_[i], display_width(text)) + 1, ' ');
      }
      out_ += b_.right();
      out_ += '\n';
    }
  }


 private:
  // The common row, each cell one line that fits its column: written
  // without splitting or wrapping (wrap_line would keep each whole). False,
  // with nothing written, for any other row.
  bool write_in_one_line(const std::vector<std::string>& cells) {
    if (cells.size() > widths_.size()) return false;
    // A member rather than a local, so that its memory is reused from row to row.
    fitting_.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].find('\n') != std::string::npos) return false;
      const std::size_t width = display_width(cells[i]);
      if (width > widths_[i]) return false;
      fitting_.push_back(width);
    }
    // Writing starts only after every cell has passed; a check moved below this point could leave
    // half a line behind when the row is handed to the wrapping path.
    out_ += b_.left();
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      if (i > 0) out_ += b_.vertical();
      out_ += ' ';
      const std::size_t width = i < cells.size() ? fitting_[i] : 0;
      if (i < cells.size()) out_ += cells[i];
      out_.append(widths_[i] - width + 1, ' ');
    }
    out_ += b_.right();
    out_ += '\n';
    return true;
  }

  const BorderSet& b_;
  const std::vector<std::size_t>& widths_;
  std::string& out_;
  std::vector<std::size_t> fitting_;  // display widths of the row being written
};

// The text widths of the grid's columns: each free column its widest cell
// line, fixed ones their width, narrowed to the layout's width if any.
std::vector<std::size_t> column_widths(const std::optional<std::vector<std::string>>& header,
                                       const std::vector<std::vector<std::string>>& rows,
                                       const GridLayout& layout) {
  // The widest row decides the column count, which also keeps the indexing in `widen` in range.
  std::size_t columns = header ? header->size() : 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());

  std::vector<std::size_t> text_widths(columns, 0);
  auto widen = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      text_widths[i] = std::max(text_widths[i], natural_width(cells[i]));
    }
  };
  if (header) widen(*header);
  for (const auto& row : rows) widen(row);

  std::vector<bool> fixed(columns, false);
  for (std::size_t i = 0; i < columns && i < layout.fixed_widths.size(); ++i) {
    const std::uint64_t w = std::min(layout.fixed_widths[i], kMaxFixedWidth);
    // Zero leaves the column free, at the natural width measured above.
    if (w == 0) continue;
    fixed[i] = true;
    // A fixed width includes the padding, the text width does not: 10 becomes 8, while 1 and 2
    // both become 1.
    text_widths[i] = std::max<std::size_t>(static_cast<std::size_t>(w) - std::min<std::size_t>(w, kPadding), 1);
  }
  if (layout.max_width) {
    // Borders: one left, one right, one between each two columns; plus padding.
    const std::size_t chrome = columns + 1 + kPadding * columns;
    // Three columns in a width of 40 spend 4 on borders and 6 on padding, which leaves 30 for
    // text.
    const std::size_t budget = *layout.max_width > chrome ? *layout.max_width - chrome : 0;
    fit_free_columns(text_widths, fixed, budget);
  }
  return text_widths;
}

// `text` must be the string `out` writes to, because the output is shown it after each row.
void write_lines(const std::optional<std::vector<std::string>>& header,
                 const std::vector<std::vector<std::string>>& rows, const BorderSet& b, GridWriter& out,
                 std::string& text, GridOutput* output) {
  out.rule(b.top_left(), b.top(), b.top_cross(), b.top_right());
  if (header) {
    out.row(*header);
    out.rule(b.header_left(), b.header_fill(), b.header_cross(), b.header_right());
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out.rule(b.row_left(), b.row_fill(), b.row_cross(), b.row_right());
    out.row(rows[r]);
    // The output may clear the text here. The bottom border comes after the last call, so it stays
    // in the text for the caller of write_grid to deliver.
    if (output != nullptr) output->row_done(text);
  }
  out.rule(b.bottom_left(), b.bottom(), b.bottom_cross(), b.bottom_right());
}

}  // namespace

const BorderSet& box_borders() {
  static const BorderSet set{{"│", "│", "─", "─", "╞", "═", "╪", "╡", "┆", "╌", "┼", "├", "┤", "┬",
                              "┴", "┌", "┐", "└", "┘"}};
  return set;
}

const BorderSet& table_borders() {
  static const BorderSet set{{"|", "|", "-", "-", "+", "=", "=", "+", "|", "-", "+", "|", "|", "+",
                              "+", "+", "+", "+", "+"}};
  return set;
}

std::string render_grid(const std::optional<std::vector<std::string>>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        const GridLayout& layout) {
  const std::vector<std::size_t> widths = column_widths(header, rows, layout);
  std::string text;
  // The layout's borders must be set, as the pointer is null by default and is followed unchecked.
  GridWriter out(*layout.borders, widths, text);
  // Reserved for every line up front, so that a large grid is not copied over
  // and over while it grows.
  text.reserve(out.bytes_for(2 + (header ? 2 : 0) + 2 * rows.size()));
  write_lines(header, rows, *layout.borders, out, text, nullptr);
  // The bottom border always ends with a line break, even in a grid without columns, so there is a
  // character to remove.
  text.pop_back();
  return text;
}

void write_grid(const std::optional<std::vector<std::string>>& header,
                const std::vector<std::vector<std::string>>& rows, const GridLayout& layout,
                std::string& text, GridOutput& output) {
  // Widths depend on every row, so only the text is passed on piece by piece; the rows must all be
  // there at the start.
  const std::vector<std::size_t> widths = column_widths(header, rows, layout);
  GridWriter out(*layout.borders, widths, text);
  write_lines(header, rows, *layout.borders, out, text, &output);
}

}  // namespace orvanta::cli
