#include "cli/statement_collector.h"

namespace orvanta::cli {

namespace {

// The byte that can end the quote or comment opening at the start of `open`:
// while a line holds none, the text stays open (a long value spread over
// many lines is then not read again for each of them).
char closing_byte(std::string_view open) {
  switch (open.front()) {
    case '"':
    case '`':
    case '$': return open.front();
    case '/': return '/';  // of "*/"
    default: return '\'';  // every string form, prefixed or not
  }
}

}  // namespace

void StatementCollector::add(std::string_view raw_line) {
  text_ += raw_line;
  if (end_.open && raw_line.find(closing_byte(std::string_view(text_).substr(end_.open_at))) ==
                       std::string_view::npos) {
    return;
  }
  end_ = sql::parser::statement_end(text_);
}

void StatementCollector::clear() noexcept {
  text_.clear();
  end_ = {};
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
    if (raw_line.ends_with('\r')) raw_line.remove_suffix(1);
  }
  return raw_line;
}

}  // namespace orvanta::cli
