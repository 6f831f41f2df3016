// A text grid with borders: the box and table layouts of query results.
//
// Layer: cli. Cells are plain, left-aligned text with one space of padding on
// each side; a cell text with line breaks spans several lines of its row.
// Columns are as wide as their widest cell line unless fixed, or narrowed to
// fit a terminal width, in which case longer lines wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::cli {

// The 19 border characters, in this role order: left border, right border,
// top border, bottom border, left end / fill / column cross / right end of the
// header separator, vertical line between cells, row separator fill, row
// separator cross, left end / right end of a row separator, top border cross,
// bottom border cross, and the four corners (top left, top right, bottom
// left, bottom right).
struct BorderSet {
  std::string_view chars[19];

  std::string_view left() const { return chars[0]; }
  std::string_view right() const { return chars[1]; }
  std::string_view top() const { return chars[2]; }
  std::string_view bottom() const { return chars[3]; }
  std::string_view header_left() const { return chars[4]; }
  std::string_view header_fill() const { return chars[5]; }
  std::string_view header_cross() const { return chars[6]; }
  std::string_view header_right() const { return chars[7]; }
  std::string_view vertical() const { return chars[8]; }
  std::string_view row_fill() const { return chars[9]; }
  std::string_view row_cross() const { return chars[10]; }
  std::string_view row_left() const { return chars[11]; }
  std::string_view row_right() const { return chars[12]; }
  std::string_view top_cross() const { return chars[13]; }
  std::string_view bottom_cross() const { return chars[14]; }
  std::string_view top_left() const { return chars[15]; }
  std::string_view top_right() const { return chars[16]; }
  std::string_view bottom_left() const { return chars[17]; }
  std::string_view bottom_right() const { return chars[18]; }
};

// "││──╞═╪╡┆╌┼├┤┬┴┌┐└┘"
const BorderSet& box_borders();
// "||--+==+|-+||++++++"
const BorderSet& table_borders();

struct GridLayout {
  const BorderSet* borders = nullptr;
  // Per column, its whole width with padding; 0 or absent leaves it free.
  // Widths above 65535 count as 65535.
  std::vector<std::uint64_t> fixed_widths;
  // The width the grid must fit into; none: free columns take their widest line.
  std::optional<std::size_t> max_width;
};

// The rendered grid without a final line break. Rows may hold more cells
// than the header (the grid widens) or fewer (the rest stay empty).
std::string render_grid(const std::optional<std::vector<std::string>>& header,
                        const std::vector<std::vector<std::string>>& rows, const GridLayout& layout);

// Takes a grid's text as it grows: after each row, the text so far, which it
// may hand on and clear.
class GridOutput {
 public:
  virtual void row_done(std::string& text) = 0;

 protected:
  ~GridOutput() = default;
};

// The same grid, with its final line break, appended to `text` a row at a
// time, `output` called after each row.
void write_grid(const std::optional<std::vector<std::string>>& header,
                const std::vector<std::vector<std::string>>& rows, const GridLayout& layout,
                std::string& text, GridOutput& output);

}  // namespace orvanta::cli
