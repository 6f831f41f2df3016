// Display widths of UTF-8 text in terminal columns.
//
// Layer: cli. East Asian wide and fullwidth characters take two columns;
// combining and enclosing marks, format characters and controls take none;
// everything else, and each byte of an invalid sequence, takes one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::cli {

std::size_t display_width(std::string_view utf8);

// The number of code points (each byte of an invalid sequence counts as one).
std::size_t code_point_count(std::string_view utf8);

// Breaks one line of text into pieces of at most `columns` display columns
// (at least 1): after the last space that fits when there is one, else between
// characters. A character wider than `columns` stands alone on its piece.
// Spaces at a break are dropped. The empty line gives one empty piece.
std::vector<std::string> wrap_line(std::string_view line, std::size_t columns);

}  // namespace orvanta::cli
