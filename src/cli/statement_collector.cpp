/*
 * Gathers a script's lines into one statement text and re-reads its end state after every line,
 * with helpers that cut text into lines and strip their breaks.
 */
#include "cli/statement_collector.h"

namespace orvanta::cli {

void StatementCollector::add(std::string_view raw_line) {
  text_ += raw_line;
  end_ = reader_.read(text_);
}

void StatementCollector::clear() noexcept {
  text_.clear();
  end_ = {};
  // Text, end state and reader describe the same statement and must be reset together.
  reader_.reset();
}

std::vector<std::string_view> lines_with_breaks(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

std::string_view without_line_break(std::string_view raw_line) {
  if (raw_line.ends_with('\n')) {
    raw_line.remove_suffix(1);
    // A "\r" goes only when "\n" followed it; a lone trailing "\r" stays.
    if (raw_line.ends_with('\r')) raw_line.remove_suffix(1);
  }
  return raw_line;
}

}  // namespace orvanta::cli
