// Splitting a request into statements at ";".
//
// A ";" splits only outside quoted identifiers, strings (also E'' strings with
// backslash escapes), dollar-quoted strings and comments, as the tokenizer of
// the engine dialect reads them, and outside the BEGIN ... END body of a
// CREATE TRIGGER statement: cutting a trigger body at its inner ";" would turn
// its END into a COMMIT. Where the tokenizer fails (an unterminated quote or
// comment), the rest of the text from the current statement on is one piece,
// which the parser then rejects.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::sql::parser {

struct StatementSpan {
  size_t begin = 0;  // byte offsets into the text; the ";" is excluded
  size_t end = 0;
};

// Every piece between splitting semicolons, blank ones included, in text order.
std::vector<StatementSpan> statement_spans(std::string_view sql);

// The pieces that are not blank after trimming Unicode white space.
std::vector<std::string_view> split_statements(std::string_view sql);

// How a text ends, for a reader that collects statements line by line.
struct StatementEnd {
  // An unterminated string, quoted identifier or comment starts at `open_at`.
  bool open = false;
  std::size_t open_at = 0;
  // Text other than white space and comments follows the last splitting ";"
  // (an open quote or comment counts as such text).
  bool pending = false;
  // A splitting ";" is followed by nothing but white space and comments.
  bool complete = false;
};

// Where a tokenizer error other than an open quote or comment cuts the text
// short, the text is complete when it ends with ";" and pending otherwise.
StatementEnd statement_end(std::string_view sql);

struct Token;

namespace detail {

// Recognises CREATE [OR REPLACE] [TEMP | TEMPORARY] [CONSTRAINT] TRIGGER from
// the first significant tokens of a statement, one token at a time.
class TriggerHead {
 public:
  void feed(const Token& t);
  bool is_trigger() const { return decided_ && trigger_; }

 private:
  void head_after_create(const Token& t);
  void ok(bool matched, int next);
  void finish(bool trigger);
  int step_ = 0;
  bool decided_ = false;
  bool trigger_ = false;
};

// A walk over the tokens of a text that are not white space or comments,
// stopped between two of them.
struct StatementWalk {
  TriggerHead head;
  int block_depth = 0;   // BEGIN / CASE ... END nesting inside a trigger body
  bool split = false;    // a splitting ";" was taken
  bool pending = false;  // a token other than a splitting ";" came after the last one
  // Takes the next token; true when it is a splitting ";".
  bool feed(const Token& t);
};

}  // namespace detail

// statement_end for a text that only grows, as a script read line by line
// does, at a cost linear in the text: what has been read is not read again.
// Every token's extent is decided by the text up to the first line feed after
// it (no token but white space, a quote or a comment spans one), so the
// tokens that end before the last line feed are final and their walk is
// kept; an open quote or comment is followed to its close from where the last
// look stopped.
class StatementEndReader {
 public:
  // What statement_end(sql) answers. `sql` holds the text of the previous
  // call (since construction or reset()) as its prefix.
  StatementEnd read(std::string_view sql);
  void reset() { *this = StatementEndReader(); }

 private:
  void begin_open(std::string_view sql, std::size_t at);
  // False once the open quote or comment may have closed.
  bool still_open(std::string_view sql);

  StatementEnd end_;
  std::size_t resume_ = 0;      // a token start: the text before it is read for good
  detail::StatementWalk walk_;  // the walk up to there
  // A tokenizer error, not an open quote, that no text added later moves.
  bool settled_error_ = false;
  // The open quote or comment: its opening character (E for an E'' string,
  // * for a comment), where its body starts, where the look for its close
  // goes on, and a dollar quote's delimiter.
  char open_kind_ = 0;
  std::size_t open_body_ = 0;
  std::size_t open_scan_ = 0;
  std::string delimiter_;
};

}  // namespace orvanta::sql::parser
