// Collects the SQL of a script line by line, for the piped loop and .read.
//
// Layer: cli. A statement is collected from the first line that is not blank
// or a dot-command up to the line that ends it with ";", as the engine's own
// tokenizer reads the text: quotes, quoted identifiers, comments and trigger
// bodies are known, so a ";" inside them ends nothing. While a statement is
// unfinished (an open quote or comment, or text after the last ";"), every
// line belongs to it exactly as it was read: line break, "\r", leading dots
// and blank lines included, so that a text value spread over lines (as a
// dump writes it) comes back unchanged and no line of it runs as a command.
// A line costs what it holds, not what came before it (a value of many lines
// loads in time linear in its size).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/statement_splitter.h"

namespace orvanta::cli {

class StatementCollector {
 public:
  // Whether the next line belongs to an unfinished statement.
  bool pending() const noexcept { return end_.pending; }
  // Whether the collected text ends with a complete statement.
  bool complete() const noexcept { return end_.complete; }
  // Appends one line as read, its line break included.
  void add(std::string_view raw_line);
  // The collected text; empty after clear().
  const std::string& text() const noexcept { return text_; }
  void clear() noexcept;

 private:
  std::string text_;
  sql::parser::StatementEnd end_;
  sql::parser::StatementEndReader reader_;
};

// The lines of `text`, each with its line break ("\n"; the last may have none).
std::vector<std::string_view> lines_with_breaks(std::string_view text);

// A line without its line break ("\n", or "\r\n").
std::string_view without_line_break(std::string_view raw_line);

}  // namespace orvanta::cli
