// The shell's line editor: reads one input with a prompt, either with
// terminal editing (raw mode, Emacs keys, history navigation and reverse
// search, circular completion, a hint after the cursor, colouring redrawn on
// every change, a multi-line buffer) or plainly, line by line, when standard
// input is not a terminal or the terminal type cannot be driven.
//
// Layer: cli. One thread; the terminal is in raw mode only while a read is in
// progress and is restored before every return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/line_history.h"
#include "common/wiping_string.h"

namespace orvanta::cli {

// Edited text is wiped when released: an input may hold a secret (a sync key
// typed on a dot-command line).
using EditText = WipingString;

struct Candidate {
  std::string display;      // what a candidate list would show
  std::string replacement;  // what goes into the line
};

struct Completion {
  std::size_t start = 0;  // byte offset where the replaced text begins
  std::vector<Candidate> candidates;
};

enum class Validation : std::uint8_t { Valid, Incomplete };

// What the editor asks of its user while it reads. `pos` is the cursor's byte
// offset in `line`, the whole edit buffer.
class EditorHelper {
 public:
  virtual ~EditorHelper() = default;
  virtual Completion complete(std::string_view line, std::size_t pos) const = 0;
  // `history` ends with the entry the user is on (the newest for a new line).
  virtual std::optional<std::string> hint(std::string_view line, std::size_t pos,
                                          std::span<const std::string> history) const = 0;
  virtual std::string highlight(std::string_view line, std::size_t pos) const = 0;
  virtual Validation validate(std::string_view input) const = 0;
};

struct ReadOutcome {
  enum class Kind : std::uint8_t { Input, Interrupted, EndOfInput, Failed };
  Kind kind = Kind::Input;
  EditText text;      // Input
  std::string error;  // Failed
};

class LineEditor {
 public:
  // Chooses the reading path from standard input and TERM, and colour from
  // whether standard output is a terminal.
  LineEditor();
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // The helper stays owned by the caller and must outlive its use.
  void set_helper(const EditorHelper* helper) noexcept { helper_ = helper; }
  LineHistory& history() noexcept { return history_; }
  bool terminal_editing() const noexcept { return editing_; }

  ReadOutcome read(std::string_view prompt);

 private:
  class Session;
  ReadOutcome read_plain(std::string_view prompt);
  // Appends what the descriptor has to `pending_`: false at the end of input
  // or on an error (set in `error`); an interrupting signal sets `interrupted`.
  bool fill(int timeout_ms, bool& interrupted, std::error_code& error, bool& timed_out);

  int in_fd_;
  int out_fd_;
  bool editing_ = false;
  bool colour_ = false;
  EditText pending_;  // read from the terminal, not yet used
  LineHistory history_;
  const EditorHelper* helper_ = nullptr;
};

// Whether the editor can drive a terminal of this type (TERM); "dumb",
// "cons25" and "emacs" in any ASCII case cannot be.
bool terminal_type_drivable(const char* term);

}  // namespace orvanta::cli
