/*
 * Reads one input from the user, either as an editor drawn on a terminal or as plain lines when
 * the terminal cannot be driven or input is not a terminal. Both ways take bytes from one pending
 * buffer that fill() appends to, so what arrives after a finished input waits for the next read.
 * In the editor, bytes become keys, keys change the text and the cursor, and a redraw follows once
 * no whole key is left. The helper supplies hints, colours, completions and the verdict whether
 * the input is complete. Text that may be secret is wiped from raw buffers after use.
 */
#include "cli/line_editor.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fmt/core.h>

#include "cli/display_width.h"
#include "cli/grapheme_breaker.h"
#include "cli/raw_terminal.h"
#include "cli/std_streams.h"
#include "common/identifier.h"
#include "common/process_environment.h"
#include "sql/value/utf8.h"

namespace orvanta::cli {

namespace {

constexpr std::string_view kBell = "\x07";
// Takes the place of typed bytes that do not form a valid UTF-8 character, so a stray byte neither
// enters the text nor stalls the decoder.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// How long a lone ESC waits for the rest of a key sequence before it counts
// as the Escape key itself.
constexpr int kSequenceWaitMs = 50;

// ---- keys ----

enum class KeyKind : std::uint8_t {
  Text, Control, Enter, Tab, BackTab, Backspace, Delete, Left, Right, Up, Down, Home, End,
  WordLeft, WordRight, KillWordBack, KillWordForward, Escape, Ignored,
};

// One decoded key. The text is only a view, into the pending input or into kReplacement, so a key
// must be handled before its bytes are erased from the input.
struct Key {
  KeyKind kind = KeyKind::Ignored;
  char control = 0;       // Control: the letter, 'A' for Ctrl-A
  std::string_view text;  // Text: one character's bytes
  std::size_t length = 0; // bytes taken from the input
};

// Length of a character judged by its first byte alone. 0xC0, 0xC1 and 0xF5 upwards are refused
// along with the continuation bytes, since no valid UTF-8 character starts with them; the bytes
// that follow are checked by decode_key.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // never a lead byte
}

Key key_of(KeyKind kind, std::size_t length) { return Key{kind, 0, {}, length}; }

// Decodes ESC [ parameters final, where `final_at` is the index of the final byte. For ESC [ 1 ; 5
// C that index is 5, the parameters are "1;5", the semicolon marks a modifier, and the result is
// WordRight with length 6. Sequences without a meaning here still report their full length, so
// that none of their bytes end up as typed text.
Key decode_csi(std::string_view in, std::size_t final_at) {
  const std::string_view params = in.substr(2, final_at - 2);
  const char final_byte = in[final_at];
  const std::size_t length = final_at + 1;
  const bool modified = params.find(';') != std::string_view::npos;
  switch (final_byte) {
    case 'A': return key_of(KeyKind::Up, length);
    case 'B': return key_of(KeyKind::Down, length);
    case 'C': return key_of(modified ? KeyKind::WordRight : KeyKind::Right, length);
    case 'D': return key_of(modified ? KeyKind::WordLeft : KeyKind::Left, length);
    case 'H': return key_of(KeyKind::Home, length);
    case 'F': return key_of(KeyKind::End, length);
    case 'Z': return key_of(KeyKind::BackTab, length);
    case '~':
      if (params == "1" || params == "7") return key_of(KeyKind::Home, length);
      if (params == "4" || params == "8") return key_of(KeyKind::End, length);
      if (params == "3") return key_of(KeyKind::Delete, length);
      return key_of(KeyKind::Ignored, length);
    default: return key_of(KeyKind::Ignored, length);
  }
}

// The first key of `in`, or none while its bytes are incomplete. `settled`
// means no more bytes are coming soon: an incomplete sequence then counts as
// what it is so far.
std::optional<Key> decode_key(std::string_view in, bool settled) {
  if (in.empty()) return std::nullopt;
  const auto b = static_cast<unsigned char>(in[0]);
  if (b == 0x1B) {
    if (in.size() == 1) return settled ? std::optional(key_of(KeyKind::Escape, 1)) : std::nullopt;
    const char next = in[1];
    if (next == '[') {
      for (std::size_t i = 2; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Parameter and intermediate bytes lie below 0x40, so the first byte in this range ends
        // the sequence.
        if (c >= 0x40 && c <= 0x7E) return decode_csi(in, i);
      }
      return settled ? std::optional(key_of(KeyKind::Ignored, in.size())) : std::nullopt;
    }
    if (next == 'O') {
      // Some terminals send arrows, Home and End as ESC O and a letter. Because this and the
      // bracket are tested before the Alt keys, Alt with a capital O or with [ is read as the
      // start of a sequence.
      if (in.size() < 3) return settled ? std::optional(key_of(KeyKind::Ignored, 2)) : std::nullopt;
      switch (in[2]) {
        case 'A': return key_of(KeyKind::Up, 3);
        case 'B': return key_of(KeyKind::Down, 3);
        case 'C': return key_of(KeyKind::Right, 3);
        case 'D': return key_of(KeyKind::Left, 3);
        case 'H': return key_of(KeyKind::Home, 3);
        case 'F': return key_of(KeyKind::End, 3);
        default: return key_of(KeyKind::Ignored, 3);
      }
    }
    switch (next) {  // Alt (Meta) with a key
      case 'b': case 'B': return key_of(KeyKind::WordLeft, 2);
      case 'f': case 'F': return key_of(KeyKind::WordRight, 2);
      case 'd': case 'D': return key_of(KeyKind::KillWordForward, 2);
      case 0x7F: case 0x08: return key_of(KeyKind::KillWordBack, 2);
      default: return key_of(KeyKind::Ignored, 2);
    }
  }
  // Enter, Tab and Backspace are tested before the general control range because their bytes lie
  // in it: Ctrl-M, Ctrl-J, Ctrl-I and Ctrl-H therefore arrive as these keys and never as Control.
  if (b == '\r' || b == '\n') return key_of(KeyKind::Enter, 1);
  if (b == '\t') return key_of(KeyKind::Tab, 1);
  if (b == 0x7F || b == 0x08) return key_of(KeyKind::Backspace, 1);
  // Adding '@' (0x40) turns the byte into its letter: 0x03 becomes 'C' and 0x1A becomes 'Z'.
  if (b < 0x20) return Key{KeyKind::Control, static_cast<char>(b + '@'), {}, 1};
  const std::size_t length = utf8_length(b);
  if (length == 0) return Key{KeyKind::Text, 0, kReplacement, 1};
  if (in.size() < length) {
    return settled ? std::optional(Key{KeyKind::Text, 0, kReplacement, in.size()}) : std::nullopt;
  }
  const std::string_view bytes = in.substr(0, length);
  // Only the first byte is given up here, and decoding starts afresh at the second. For E2 28 A1
  // that gives a replacement, then "(", then another replacement, so a good character after a
  // broken one survives.
  if (!sql::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
    return Key{KeyKind::Text, 0, kReplacement, 1};
  }
  return Key{KeyKind::Text, 0, bytes, length};
}

// ---- layout ----

// A place on the screen relative to the first row of the prompt.
struct Spot {
  std::size_t row = 0;
  std::size_t col = 0;
  bool wrapped = false;  // the last character filled its row exactly
};

// Moves the spot past one cluster as a terminal of `columns` columns would. With 80 columns, a
// character of width 2 at column 79 does not fit and goes to the next row, ending at column 2; one
// of width 1 at column 79 fills the row, so the spot becomes column 0 of the next row with
// `wrapped` set.
void advance(Spot& spot, std::string_view cluster, std::size_t columns) {
  spot.wrapped = false;
  if (cluster == "\n") {
    ++spot.row;
    spot.col = 0;
    return;
  }
  const std::size_t width = display_width(cluster);
  if (width > 0 && spot.col + width > columns) {  // a wide character that does not fit
    ++spot.row;
    spot.col = 0;
  }
  spot.col += width;
  if (spot.col >= columns) {
    ++spot.row;
    spot.col = 0;
    spot.wrapped = true;
  }
}

// Bytes from 0x80 up count as word bytes, so word moves and kills that go byte by byte do not stop
// inside a multi-byte character.
bool is_word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || b == '_' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
         (b >= 'A' && b <= 'Z');
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Holds SIGINT for a plain read: the signal ends the read as an interrupt
// instead of ending the process (or reaching a host interpreter's handler).
class PlainInterrupt {
 public:
  // SA_RESTART is left out so that a waiting call returns with EINTR. The flag is cleared before
  // the handler goes in: an interrupt from an earlier read does not count, and one that comes
  // right after the installation is not wiped out.
  PlainInterrupt() {
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    flag_ = 0;
    installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~PlainInterrupt() {
    if (installed_) (void)::sigaction(SIGINT, &previous_, nullptr);
  }
  PlainInterrupt(const PlainInterrupt&) = delete;
  PlainInterrupt& operator=(const PlainInterrupt&) = delete;

  static bool raised() noexcept { return flag_ != 0; }

 private:
  static void note(int) { flag_ = 1; }
  // Static because a signal handler gets no object to work on, and of the type that a handler may
  // write. Only one instance at a time makes sense, since they would share it.
  static inline volatile std::sig_atomic_t flag_ = 0;
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

// An unset terminal type counts as drivable; the names are compared without regard to case.
bool terminal_type_drivable(const char* term) {
  if (term == nullptr) return true;
  const auto lowered = ascii_lowercase(term);
  return lowered.view() != "dumb" && lowered.view() != "cons25" && lowered.view() != "emacs";
}

LineEditor::LineEditor() : in_fd_(STDIN_FILENO), out_fd_(STDOUT_FILENO) {
  const bool in_terminal = ::isatty(in_fd_) == 1;
  const bool out_terminal = ::isatty(STDOUT_FILENO) == 1;
  const std::optional<std::string> term = environment_variable("TERM");
  editing_ = in_terminal && terminal_type_drivable(term ? term->c_str() : nullptr);
  // Colour follows standard output alone: when that is redirected and the editing moves to
  // standard error, the line is drawn without colour.
  colour_ = out_terminal;
  // Results redirected to a file must not receive the editing: it is drawn
  // where the user sees it.
  if (!out_terminal && ::isatty(STDERR_FILENO) == 1) out_fd_ = STDERR_FILENO;
}

LineEditor::~LineEditor() = default;

// Waits for input and appends it to pending_. False with `error` set is a failure, false without
// it is the end of input. True does not promise new bytes: the wait may have timed out or been
// interrupted. The flags are only ever set here, so callers must pass them in cleared. A timeout
// of -1 waits without limit.
bool LineEditor::fill(int timeout_ms, bool& interrupted, std::error_code& error, bool& timed_out) {
  pollfd p{in_fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) {
      interrupted = true;
      return true;
    }
    error = last_error();
    return false;
  }
  if (ready == 0) {
    timed_out = true;
    return true;
  }
  char chunk[4096];
  const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      interrupted = errno == EINTR;
      return true;
    }
    error = last_error();
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  secure_zero(chunk, sizeof chunk);
  return n > 0;
}

// ---- terminal editing ----

class LineEditor::Session {
 public:
  // The prompt is kept as a view and must outlive the session. A history index equal to the number
  // of entries stands for the new line, which is where a session starts.
  Session(LineEditor& editor, std::string_view prompt)
      : editor_(editor), prompt_(prompt), columns_(terminal_columns(editor.out_fd_)),
        history_index_(editor.history_.entries().size()) {}

  ReadOutcome run() {
    RawMode raw(editor_.in_fd_);
    if (!raw.engaged()) return failed("cannot put the terminal into raw mode");
    WindowChangeWatch window;
    refresh();
    // Every whole key that is pending is handled before the screen is drawn, so a pasted block
    // costs one redraw instead of one for each character.
    for (;;) {
      bool settled = false;
      for (;;) {
        std::optional<Key> key = decode_key(editor_.pending_, settled);
        if (!key) break;
        // The key's text points into the pending input, so the key is handled first and its bytes
        // go afterwards. They go before the result is returned as well, or the next read would see
        // the same Enter or Ctrl-C again.
        const std::optional<ReadOutcome> done = handle(*key, raw);
        EditText& pending = editor_.pending_;
        secure_zero(pending.data(), std::min(key->length, pending.size()));
        pending.erase(0, key->length);
        if (done) return std::move(*done);
        settled = false;
      }
      if (dirty_) refresh();
      bool interrupted = false;
      bool timed_out = false;
      std::error_code error;
      // With nothing pending there is no reason to wake up. With the start of a sequence pending,
      // the wait is short, after which those bytes are decoded as they stand.
      const int timeout = editor_.pending_.empty() ? -1 : kSequenceWaitMs;
      if (!editor_.fill(timeout, interrupted, error, timed_out)) {
        if (error) return failed(system_error_text(error));
        finish("\r\n");
        return {ReadOutcome::Kind::EndOfInput, {}, {}};
      }
      if (window.take_change()) {
        columns_ = terminal_columns(editor_.out_fd_);
        dirty_ = true;
      }
      if (timed_out) {
        // Nothing followed: what is pending is a whole key after all.
        std::optional<Key> key = decode_key(editor_.pending_, true);
        if (key) {
          const std::optional<ReadOutcome> done = handle(*key, raw);
          editor_.pending_.erase(0, key->length);
          if (done) return std::move(*done);
        }
      }
    }
  }

 private:
  ReadOutcome failed(std::string text) { return {ReadOutcome::Kind::Failed, {}, std::move(text)}; }

  const EditorHelper* helper() const { return editor_.helper_; }

  // The entries up to and including the one shown. With 5 entries, index 2 gives the first 3;
  // index 5, the new line, is capped and gives all 5.
  std::span<const std::string> history_upto_current() const {
    const auto& entries = editor_.history_.entries();
    const std::size_t end = std::min(entries.size(), history_index_ + 1);
    return std::span<const std::string>(entries.data(), end);
  }

  // A hint is drawn directly after the input and accepted by inserting it at the cursor, so there
  // is one only while the cursor is at the end of the input.
  std::optional<std::string> current_hint() const {
    if (searching_ || helper() == nullptr || cursor_ != buffer_.size()) return std::nullopt;
    return helper()->hint(buffer_, cursor_, history_upto_current());
  }

  std::string shown_prompt() const {
    if (!searching_) return std::string(prompt_);
    return fmt::format("({}reverse-i-search)`{}': ", search_failed_ ? "failed " : "", query_);
  }

  // Goes cluster by cluster because the width of a character made of several code points is not
  // the sum found by looking at its bytes.
  void walk(Spot& spot, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t next = breaker_.next(text, at);
      advance(spot, text.substr(at, next - at), columns_);
      at = next;
    }
  }

  static void append_lines(EditText& out, std::string_view text) {
    for (const char c : text) {
      // A bare line feed may only move the cursor down in raw mode. The carriage return starts the
      // next row at column 0, which is also what advance() assumes.
      if (c == '\n') out += '\r';
      out += c;
    }
  }

  // Redraws prompt, input and hint from the prompt's first row and puts the
  // cursor back where it belongs.
  void refresh(bool with_hint = true) {
    const std::string prompt = shown_prompt();
    const std::optional<std::string> hint = with_hint ? current_hint() : std::nullopt;
    // Both texts hold the input, which may hold a sync key: wiped after use,
    // and reserved up front so that no growth leaves a copy behind.
    EditText out;
    out.reserve(prompt.size() + 3 * buffer_.size() + (hint ? hint->size() : 0) + 256);
    out += "\r";
    // The last redraw left the terminal cursor this many rows below the prompt's first row. Zero
    // is skipped, as terminals take a count of 0 in this sequence as 1; the moves further down
    // have the same guard.
    if (cursor_row_ > 0) out += fmt::format("\x1b[{}A", cursor_row_);
    out += "\x1b[J";
    out += prompt;
    if (editor_.colour_ && helper() != nullptr) {
      std::string painted = helper()->highlight(buffer_, cursor_);
      append_lines(out, painted);
      secure_zero(painted.data(), painted.size());
    } else {
      append_lines(out, buffer_);
    }
    if (hint) append_lines(out, *hint);

    // Positions are computed from the plain text, since colour codes take no columns. With 80
    // columns, a prompt of 9 and 100 plain letters with the cursor after the 20th, the cursor is
    // at row 0, column 29 and the end at row 1, column 29: the output goes up 1 row, to the left
    // edge, then right 29.
    Spot cursor;
    walk(cursor, prompt);
    walk(cursor, std::string_view(buffer_).substr(0, cursor_));
    Spot end = cursor;
    walk(end, std::string_view(buffer_).substr(cursor_));
    if (hint) walk(end, *hint);
    if (end.wrapped) out += "\r\n";  // leave the terminal's pending wrap behind
    if (end.row > cursor.row) out += fmt::format("\x1b[{}A", end.row - cursor.row);
    out += '\r';
    if (cursor.col > 0) out += fmt::format("\x1b[{}C", cursor.col);
    cursor_row_ = cursor.row;
    (void)write_all(editor_.out_fd_, out);
    dirty_ = false;
  }

  // The input is done: drawn once more without a hint, the cursor after it.
  void finish(std::string_view tail) {
    cursor_ = buffer_.size();
    refresh(false);
    (void)write_all(editor_.out_fd_, tail);
  }

  // The line as typed so far is drawn before the bell sounds.
  void bell() {
    if (dirty_) refresh();
    (void)write_all(editor_.out_fd_, kBell);
  }

  // ---- editing primitives ----

  void insert(std::string_view text) {
    buffer_.insert(cursor_, text);
    cursor_ += text.size();
    dirty_ = true;
  }

  // An empty range changes nothing, not even the kept text, so a kill at the edge of a line does
  // not lose the last one. A kept range replaces the earlier kill instead of adding to it.
  void erase(std::size_t from, std::size_t to, bool keep) {
    if (from >= to) return;
    if (keep) kill_.assign(buffer_, from, to - from);
    buffer_.erase(from, to - from);
    cursor_ = from;
    dirty_ = true;
  }

  // Searches from the byte before `at`, because a cursor standing on a line break belongs to the
  // line that break ends. In "ab\ncd", offset 2 gives 0 and offset 3 gives 3. Offset 0 is handled
  // apart, as subtracting 1 would wrap around and search the whole text.
  std::size_t line_start(std::size_t at) const {
    const std::size_t nl = at == 0 ? std::string::npos : buffer_.rfind('\n', at - 1);
    return nl == std::string::npos ? 0 : nl + 1;
  }

  std::size_t line_end(std::size_t at) const {
    const std::size_t nl = buffer_.find('\n', at);
    return nl == std::string::npos ? buffer_.size() : nl;
  }

  // Skips what is not a word, then the word itself: in "foo  bar", offset 8 goes to 5 and offset 5
  // goes to 0. word_right mirrors this and stops at the end of a word, from 0 to 3 and from 3 to
  // 8.
  std::size_t word_left(std::size_t at) const {
    while (at > 0 && !is_word_byte(buffer_[at - 1])) --at;
    while (at > 0 && is_word_byte(buffer_[at - 1])) --at;
    return at;
  }

  std::size_t word_right(std::size_t at) const {
    while (at < buffer_.size() && !is_word_byte(buffer_[at])) ++at;
    while (at < buffer_.size() && is_word_byte(buffer_[at])) ++at;
    return at;
  }

  // The offset on the line starting at `start` whose display column is the
  // nearest at or before `column`.
  std::size_t at_column(std::size_t start, std::size_t column) {
    const std::size_t end = line_end(start);
    std::size_t at = start;
    std::size_t used = 0;
    while (at < end) {
      const std::size_t next = breaker_.next(buffer_, at);
      const std::size_t width = display_width(std::string_view(buffer_).substr(at, next - at));
      // A wide character that would pass the column is not entered: with two characters of width 2
      // and column 3, the result is the offset between them.
      if (used + width > column) break;
      used += width;
      at = next;
    }
    return at;
  }

  // Moves between lines separated by breaks, not between the rows of one wrapped line. False means
  // there is no line in that direction, and the caller then turns to the history. In "abcd\nef"
  // with the cursor at 7, the line starts at 5 and the column is 2, so Up puts the cursor at 2.
  bool move_vertically(bool up) {
    const std::size_t start = line_start(cursor_);
    const std::size_t column = display_width(std::string_view(buffer_).substr(start, cursor_ - start));
    if (up) {
      if (start == 0) return false;
      cursor_ = at_column(line_start(start - 1), column);
    } else {
      const std::size_t end = line_end(cursor_);
      if (end == buffer_.size()) return false;
      cursor_ = at_column(end + 1, column);
    }
    dirty_ = true;
    return true;
  }

  void show_history(std::size_t index) {
    const auto& entries = editor_.history_.entries();
    // The new line is saved only when it is being left. Changes made to a shown history entry are
    // not kept, and moving on discards them. `index` must not exceed the number of entries, where
    // that number brings the new line back.
    if (history_index_ == entries.size()) new_line_ = buffer_;
    history_index_ = index;
    buffer_.assign(index == entries.size() ? std::string_view(new_line_) : std::string_view(entries[index]));
    cursor_ = buffer_.size();
    dirty_ = true;
  }

  bool accept_hint() {
    std::optional<std::string> hint = current_hint();
    if (!hint) return false;
    insert(*hint);
    return true;
  }

  // ---- completion ----

  void complete(bool forward) {
    if (!cycling_) {
      if (helper() == nullptr) return bell();
      Completion found = helper()->complete(buffer_, cursor_);
      // A start beyond the cursor would make the length replaced below wrap around, so such an
      // answer counts as no completion.
      if (found.candidates.empty() || found.start > cursor_) return bell();
      typed_ = buffer_;
      typed_cursor_ = cursor_;
      start_ = found.start;
      candidates_ = std::move(found.candidates);
      cycling_ = true;
      choice_ = -1;
    }
    const auto count = static_cast<std::ptrdiff_t>(candidates_.size());
    if (forward) {
      // The typed text is one stop in the circle. With 2 candidates, Tab goes -1, 0, 1, -1 and
      // Shift-Tab goes -1, 1, 0, -1.
      choice_ = choice_ + 1 == count ? -1 : choice_ + 1;
    } else {
      choice_ = choice_ == -1 ? count - 1 : choice_ - 1;
    }
    // Each step starts again from the typed text, so one candidate never lands on top of another.
    // Only the part from start_ to the typed cursor is replaced; text after the cursor stays.
    buffer_ = typed_;
    cursor_ = typed_cursor_;
    if (choice_ >= 0) {
      const std::string& replacement = candidates_[static_cast<std::size_t>(choice_)].replacement;
      buffer_.replace(start_, typed_cursor_ - start_, replacement);
      cursor_ = start_ + replacement.size();
    }
    refresh();
    if (choice_ == -1) bell();
  }

  // Leaves the buffer alone, which is how the chosen candidate becomes ordinary text when another
  // key follows.
  void end_cycle() {
    cycling_ = false;
    candidates_.clear();
    typed_.clear();
  }

  // ---- reverse search ----

  void search_from(std::size_t before) {
    const auto& entries = editor_.history_.entries();
    // Looks from newer to older at the entries below index `before`, which itself is excluded. An
    // empty query matches the newest of them. When nothing matches, the last hit stays in the
    // buffer and only the prompt reports the failure.
    for (std::size_t i = std::min(before, entries.size()); i > 0; --i) {
      const std::size_t found = entries[i - 1].find(query_);
      if (found == std::string::npos) continue;
      match_ = i - 1;
      search_failed_ = false;
      buffer_.assign(entries[match_]);
      cursor_ = found;
      dirty_ = true;
      return;
    }
    search_failed_ = true;
    dirty_ = true;
  }

  // A key while searching; false when the key ends the search and must be
  // handled as usual afterwards.
  bool search_key(const Key& key) {
    if (key.kind == KeyKind::Control && key.control == 'R') {
      // Starting below the current match moves on to an older one: from entry 4 the search sees 3
      // down to 0.
      search_from(match_);
      return true;
    }
    if (key.kind == KeyKind::Text) {
      query_ += key.text;
      // A longer query may still fit the entry shown, so that entry is searched again: from entry
      // 4 it sees 4 down to 0. Before the first hit match_ is the number of entries, hence the
      // cap.
      search_from(std::min(match_ + 1, editor_.history_.entries().size()));
      return true;
    }
    if (key.kind == KeyKind::Backspace) {
      if (!query_.empty()) query_.erase(breaker_.previous(query_, query_.size()));
      // A shorter query can match newer entries than the present one, so the search starts over
      // from the newest.
      search_from(editor_.history_.entries().size());
      return true;
    }
    searching_ = false;
    dirty_ = true;
    if ((key.kind == KeyKind::Control && key.control == 'G') || key.kind == KeyKind::Escape) {
      buffer_ = before_search_;
      cursor_ = before_search_cursor_;
      return true;
    }
    // The found text is now edited as a new line, so the next Up goes to the newest entry and not
    // to the neighbour of the match.
    history_index_ = editor_.history_.entries().size();
    return false;
  }

  // ---- one key ----

  std::optional<ReadOutcome> handle(const Key& key, RawMode& raw) {
    // Search sees a key first, then a running completion, then the normal bindings. A key that
    // ends either mode without cancelling it falls through and keeps its usual effect: Enter
    // during a search submits the line found.
    if (searching_ && search_key(key)) return std::nullopt;
    if (cycling_) {
      if (key.kind == KeyKind::Tab || key.kind == KeyKind::BackTab) {
        complete(key.kind == KeyKind::Tab);
        return std::nullopt;
      }
      const bool abort = (key.kind == KeyKind::Control && key.control == 'G') || key.kind == KeyKind::Escape;
      if (abort) {
        buffer_ = typed_;
        cursor_ = typed_cursor_;
        dirty_ = true;
      }
      end_cycle();
      if (abort) return std::nullopt;
    }
    switch (key.kind) {
      case KeyKind::Text: insert(key.text); break;
      case KeyKind::Enter: return enter();
      case KeyKind::Tab: complete(true); break;
      case KeyKind::BackTab: complete(false); break;
      case KeyKind::Backspace: erase(breaker_.previous(buffer_, cursor_), cursor_, false); break;
      case KeyKind::Delete: erase(cursor_, breaker_.next(buffer_, cursor_), false); break;
      case KeyKind::Left: move_to(breaker_.previous(buffer_, cursor_)); break;
      case KeyKind::Right:
        if (cursor_ == buffer_.size()) {
          accept_hint();
        } else {
          move_to(breaker_.next(buffer_, cursor_));
        }
        break;
      case KeyKind::Home: move_to(line_start(cursor_)); break;
      case KeyKind::End:
        if (cursor_ == buffer_.size()) {
          accept_hint();
        } else {
          move_to(line_end(cursor_));
        }
        break;
      case KeyKind::Up:
        // Up first moves inside a multi-line input and reaches for the history only from its first
        // line; Down does the same from the last.
        if (!move_vertically(true) && history_index_ > 0) show_history(history_index_ - 1);
        break;
      case KeyKind::Down:
        if (!move_vertically(false) && history_index_ < editor_.history_.entries().size()) {
          show_history(history_index_ + 1);
        }
        break;
      case KeyKind::WordLeft: move_to(word_left(cursor_)); break;
      case KeyKind::WordRight: move_to(word_right(cursor_)); break;
      case KeyKind::KillWordBack: erase(word_left(cursor_), cursor_, true); break;
      case KeyKind::KillWordForward: erase(cursor_, word_right(cursor_), true); break;
      case KeyKind::Control: return control(key.control, raw);
      case KeyKind::Escape:
      case KeyKind::Ignored: break;
    }
    return std::nullopt;
  }

  void move_to(std::size_t at) {
    cursor_ = at;
    dirty_ = true;
  }

  std::optional<ReadOutcome> control(char letter, RawMode& raw) {
    switch (letter) {
      case 'A': move_to(line_start(cursor_)); break;
      case 'E':
        if (cursor_ == buffer_.size()) {
          accept_hint();
        } else {
          move_to(line_end(cursor_));
        }
        break;
      case 'B': move_to(breaker_.previous(buffer_, cursor_)); break;
      case 'F':
        if (cursor_ == buffer_.size()) {
          accept_hint();
        } else {
          move_to(breaker_.next(buffer_, cursor_));
        }
        break;
      case 'C':
        finish("^C\r\n");
        return ReadOutcome{ReadOutcome::Kind::Interrupted, {}, {}};
      case 'D':
        // Ctrl-D ends the input only on an empty line; otherwise it deletes the character at the
        // cursor.
        if (buffer_.empty()) {
          finish("\r\n");
          return ReadOutcome{ReadOutcome::Kind::EndOfInput, {}, {}};
        }
        erase(cursor_, breaker_.next(buffer_, cursor_), false);
        break;
      case 'K': erase(cursor_, line_end(cursor_), true); break;
      case 'U': erase(line_start(cursor_), cursor_, true); break;
      case 'W': {
        // Words here are separated by blanks alone, unlike in word_left: at the end of "foo
        // bar.baz" Ctrl-W removes "bar.baz", while Alt-Backspace removes "baz".
        std::size_t from = cursor_;
        while (from > 0 && is_blank(buffer_[from - 1])) --from;
        while (from > 0 && !is_blank(buffer_[from - 1])) --from;
        erase(from, cursor_, true);
        break;
      }
      case 'Y': insert(kill_); break;
      case 'P':
        if (history_index_ > 0) show_history(history_index_ - 1);
        break;
      case 'N':
        if (history_index_ < editor_.history_.entries().size()) show_history(history_index_ + 1);
        break;
      case 'R':
        searching_ = true;
        search_failed_ = false;
        query_.clear();
        before_search_ = buffer_;
        before_search_cursor_ = cursor_;
        match_ = editor_.history_.entries().size();
        dirty_ = true;
        break;
      case 'L':
        (void)write_all(editor_.out_fd_, "\x1b[H\x1b[2J");
        // The cursor is now in the top row, so the redraw must not climb by the old count.
        cursor_row_ = 0;
        dirty_ = true;
        break;
      case 'Z':
        (void)write_all(editor_.out_fd_, "\r\n");
        raw.suspend();
        // The earlier drawing is left behind, and the prompt is drawn anew from the row where the
        // cursor is.
        cursor_row_ = 0;
        dirty_ = true;
        break;
      default: break;
    }
    return std::nullopt;
  }

  std::optional<ReadOutcome> enter() {
    // Text the helper calls incomplete gets a line break at the cursor and editing goes on; any
    // other verdict submits it. Without a helper, Enter submits at once.
    if (helper() != nullptr && helper()->validate(buffer_) == Validation::Incomplete) {
      insert("\n");
      return std::nullopt;
    }
    finish("\r\n");
    // Added to the history before the buffer is moved into the result, since the move gives the
    // text away.
    editor_.history_.add(buffer_);
    return ReadOutcome{ReadOutcome::Kind::Input, std::move(buffer_), {}};
  }

  LineEditor& editor_;
  std::string_view prompt_;
  std::size_t columns_;
  GraphemeBreaker breaker_;

  EditText buffer_;
  // A byte offset into buffer_, from 0 to its size, not a screen column.
  std::size_t cursor_ = 0;
  std::size_t cursor_row_ = 0;  // rows below the prompt's first where the terminal cursor is
  bool dirty_ = false;
  EditText kill_;

  std::size_t history_index_;  // the history's size while a new line is edited
  EditText new_line_;          // the new line while a history entry is shown

  bool cycling_ = false;
  EditText typed_;
  std::size_t typed_cursor_ = 0;
  std::size_t start_ = 0;
  std::vector<Candidate> candidates_;
  std::ptrdiff_t choice_ = -1;  // -1: the typed text

  bool searching_ = false;
  bool search_failed_ = false;
  EditText query_;
  // Index of the latest hit, or the number of entries before there is one, so that the first
  // search covers the whole history.
  std::size_t match_ = 0;
  EditText before_search_;
  std::size_t before_search_cursor_ = 0;
};

ReadOutcome LineEditor::read(std::string_view prompt) {
  if (!editing_) return read_plain(prompt);
  Session session(*this, prompt);
  return session.run();
}

// ---- plain reading ----

namespace {

// Removes every backspace together with the character cluster before it.
void drop_backspaces(EditText& line, GraphemeBreaker& breaker) {
  // In "ab\bc" the backspace at 2 takes the "b" with it, leaving "ac", and the scan resumes at 1.
  // A backspace at the start of the line has nothing before it and removes only itself.
  std::size_t at = 0;
  while ((at = line.find('\b', at)) != EditText::npos) {
    const std::size_t from = breaker.previous(line, at);
    line.erase(from, at + 1 - from);
    at = from;
  }
}

}  // namespace

ReadOutcome LineEditor::read_plain(std::string_view prompt) {
  if (::isatty(in_fd_) == 1) (void)write_all(STDOUT_FILENO, prompt);
  PlainInterrupt interrupt;
  GraphemeBreaker breaker;
  EditText input;
  for (;;) {
    // An earlier read may have brought in several lines, so those already pending are used up
    // before waiting for more.
    std::size_t end = pending_.find('\n');
    while (end == EditText::npos) {
      bool interrupted = false;
      bool timed_out = false;
      std::error_code error;
      const bool more = fill(-1, interrupted, error, timed_out);
      // Other signals can also end the wait; only a noted SIGINT drops the pending bytes and the
      // lines collected so far.
      if (interrupted && PlainInterrupt::raised()) {
        (void)write_all(STDOUT_FILENO, "\n");
        pending_.clear();
        return {ReadOutcome::Kind::Interrupted, {}, {}};
      }
      if (error) return {ReadOutcome::Kind::Failed, {}, system_error_text(error)};
      if (!more) {
        if (pending_.empty()) return {ReadOutcome::Kind::EndOfInput, {}, {}};
        end = pending_.size();  // a last line without its break
        break;
      }
      end = pending_.find('\n');
    }
    EditText line(pending_, 0, end);
    std::string_view ending;
    if (end < pending_.size()) {
      ending = "\n";
      // The break is taken off for the checks but remembered, so that lines joined into one input
      // keep the line endings they came with.
      if (line.ends_with('\r')) {
        line.pop_back();
        ending = "\r\n";
      }
    }
    // One byte more than the line covers its break; the cap matters for a last line that has none.
    // The bytes leave the buffer before the line is checked, so after a line that is not UTF-8 the
    // next read goes on with the one that follows.
    secure_zero(pending_.data(), std::min(end + 1, pending_.size()));
    pending_.erase(0, std::min(end + 1, pending_.size()));
    if (!sql::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()})) {
      return {ReadOutcome::Kind::Failed, {}, "stream did not contain valid UTF-8"};
    }
    drop_backspaces(line, breaker);
    input += line;
    // Lines pile up until the helper finds the whole input valid; without a helper each line is an
    // input of its own.
    if (helper_ == nullptr || helper_->validate(input) == Validation::Valid) {
      return {ReadOutcome::Kind::Input, std::move(input), {}};
    }
    input += ending;
  }
}

}  // namespace orvanta::cli
