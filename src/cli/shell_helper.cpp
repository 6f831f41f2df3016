/*
 * Decides what the line editor completes, suggests, colours and accepts, all from the text typed
 * so far. refresh_completions copies the catalog's names into two sorted lists; complete reads
 * only those lists and the two constant name tables, so it never touches the connection. complete
 * and highlight split the line with the same word test, which decodes UTF-8 by code point, while
 * case is folded for ASCII letters alone. hint and validate keep no state of their own.
 */
#include "cli/shell_helper.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "cli/shell_words.h"
#include "common/printable_text.h"
#include "sql/session/connection.h"

namespace orvanta::cli {

// Entries must stay in upper case: is_keyword and complete fold only the typed word, so an entry
// with a lower-case letter would never match.
const std::array<std::string_view, 68> kSqlKeywords = {
    "SELECT", "FROM",    "WHERE",    "INSERT",   "INTO",    "VALUES",   "UPDATE",  "SET",
    "DELETE", "CREATE",  "TABLE",    "DROP",     "ALTER",   "INDEX",    "PRIMARY", "KEY",
    "NOT",    "NULL",    "INTEGER",  "TEXT",     "REAL",    "BLOB",     "BOOLEAN", "AND",
    "OR",     "IN",      "EXISTS",   "BETWEEN",  "LIKE",    "IS",       "ORDER",   "BY",
    "ASC",    "DESC",    "LIMIT",    "OFFSET",   "GROUP",   "HAVING",   "DISTINCT", "AS",
    "ON",     "JOIN",    "INNER",    "LEFT",     "RIGHT",   "CROSS",    "OUTER",   "BEGIN",
    "COMMIT", "ROLLBACK", "COUNT",   "SUM",      "AVG",     "MIN",      "MAX",     "CASE",
    "WHEN",   "THEN",    "ELSE",     "END",      "COALESCE", "NULLIF",  "CAST",    "EXPLAIN",
    "TRUE",   "FALSE",   "IF",       "UNIQUE",
};

// Entries must stay in lower case with their leading dot, since complete lowers the typed prefix
// and compares it with the whole name.
const std::array<std::string_view, 26> kDotCommandNames = {
    ".help",   ".quit",  ".exit",   ".tables", ".schema", ".indexes", ".mode",
    ".headers", ".nullvalue", ".timer", ".changes", ".stats", ".backup", ".compact",
    ".verify", ".audit", ".rekey",  ".dump",   ".read",   ".open",    ".output",
    ".width",  ".sync",  ".listen", ".keygen", ".nodeid",
};

namespace {

struct StyleCodes {
  std::string_view before;
  std::string_view after;
};

// Indexed by the numeric value of ColourStyle, so the rows must keep the order of its enumerators.
constexpr std::array<StyleCodes, 5> kStyles = {{
    {"\x1b[1m\x1b[33m", "\x1b[39m\x1b[0m"},  // BoldYellow
    {"\x1b[32m", "\x1b[39m"},                // Green
    {"\x1b[36m", "\x1b[39m"},                // Cyan
    {"\x1b[1m\x1b[34m", "\x1b[39m\x1b[0m"},  // BoldBlue
    {"\x1b[1m\x1b[31m", "\x1b[39m\x1b[0m"},  // BoldRed
}};

// The code point at `at` and the offset after it; an ill-formed byte gives a
// negative code point and a length of one.
UChar32 code_point_at(std::string_view text, std::size_t at, std::size_t& next) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  // U8_NEXT moves `i` past what it read, so `next` is greater than `at` and the loops in highlight
  // advance even on ill-formed input. `at` must lie before the end of the text.
  U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
  next = static_cast<std::size_t>(i);
  return c;
}

bool is_alphabetic(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

// Besides letters, number characters outside 0-9 count too, such as a superscript two; a negative
// code point from ill-formed input does not, so it ends a word.
bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (is_alphabetic(c)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_word_char(UChar32 c) { return c == '_' || is_alphanumeric(c); }

// Bytes outside a-z pass unchanged, so UTF-8 sequences survive and lengths stay equal; an accented
// letter therefore matches only in the case it was typed.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename Fold>
std::string folded(std::string_view text, Fold fold) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), fold);
  return out;
}

bool is_keyword(std::string_view word) {
  for (const std::string_view keyword : kSqlKeywords) {
    // std::equal below takes its length from `word` alone; without this test a longer word would
    // read past the keyword's end.
    if (keyword.size() != word.size()) continue;
    if (std::equal(word.begin(), word.end(), keyword.begin(),
                   [](char a, char b) { return ascii_upper(a) == b; })) {
      return true;
    }
  }
  return false;
}

// The offset just after the last character before `end` that is not a word
// character, or 0 when there is none.
std::size_t word_start(std::string_view text, std::size_t end) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(end);
  while (i > 0) {
    // U8_PREV steps `i` back over one code point, so the offset behind it is saved first. For
    // "SELECT na" with end 9 the walk stops at the space at 6 and returns 7.
    const std::int32_t after = i;
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    if (!is_word_char(c)) return static_cast<std::size_t>(after);
  }
  return 0;
}

}  // namespace

void paint_into(std::string& out, ColourStyle style, std::string_view text) {
  const StyleCodes& codes = kStyles[static_cast<std::size_t>(style)];
  out += codes.before;
  out += text;
  out += codes.after;
}

std::string paint(ColourStyle style, std::string_view text) {
  std::string out;
  paint_into(out, style, text);
  return out;
}

namespace {

// A completion is drawn into the line as it is: a name with control
// characters would send them to the terminal, so it is not offered.
bool drawable(const std::string& name) {
  // Any difference after escaping means the name held a control character.
  std::string shown = name;
  escape_control_characters(shown, 0, /*keep_line_feeds=*/false);
  return shown == name;
}

}  // namespace

void ShellHelper::refresh_completions(const sql::session::Connection& connection) {
  const std::vector<std::string> tables = connection.tables_as_named();
  tables_.clear();
  columns_.clear();
  for (const std::string& table : tables) {
    const std::optional<sql::TableSchema> schema = connection.table_schema(table);
    if (drawable(table)) tables_.push_back(table);
    // A table whose schema cannot be had is still offered by name, but adds no columns. A table
    // whose own name is not drawable still adds its columns.
    if (!schema) continue;
    for (const sql::TableColumn& column : schema->columns) {
      // The comparison is exact, so columns "ID" and "id" are both kept.
      if (drawable(column.name) &&
          std::find(columns_.begin(), columns_.end(), column.name) == columns_.end()) {
        columns_.push_back(column.name);
      }
    }
  }
  std::sort(tables_.begin(), tables_.end());  // std::string compares bytes as unsigned
  std::sort(columns_.begin(), columns_.end());
}

Completion ShellHelper::complete(std::string_view line, std::size_t pos) const {
  const std::string_view prefix = line.substr(0, std::min(pos, line.size()));
  Completion result;
  if (prefix.empty()) return result;
  if (prefix.front() == '.') {
    // The whole prefix is compared, not its last word, so ".mode c" matches no name and gets no
    // candidates.
    const std::string lowered = folded(prefix, ascii_lower);
    for (const std::string_view name : kDotCommandNames) {
      if (name.starts_with(lowered)) result.candidates.push_back({std::string(name), std::string(name)});
    }
    return result;
  }
  result.start = word_start(prefix, prefix.size());
  const std::string_view word = prefix.substr(result.start);
  // An empty word is a prefix of everything; without this return every keyword, table and column
  // would be offered after a space.
  if (word.empty()) return result;
  const std::string upper = folded(word, ascii_upper);
  const std::string lower = folded(word, ascii_lower);
  // The first typed character alone sets the case of keywords: "sel" gives "select", "Sel" gives
  // "SELECT". Table and column names keep their stored spelling.
  const bool lower_case_typed = word.front() >= 'a' && word.front() <= 'z';
  for (const std::string_view keyword : kSqlKeywords) {
    if (!keyword.starts_with(upper)) continue;
    result.candidates.push_back(
        {std::string(keyword), lower_case_typed ? folded(keyword, ascii_lower) : std::string(keyword)});
  }
  for (const std::string& table : tables_) {
    if (folded(table, ascii_lower).starts_with(lower)) result.candidates.push_back({table, table});
  }
  // Marks the end of the keywords and tables. Columns are checked for duplicates against these
  // only, as columns_ is already distinct.
  const std::size_t before_columns = result.candidates.size();
  for (const std::string& column : columns_) {
    if (!folded(column, ascii_lower).starts_with(lower)) continue;
    // Taken anew for each column, because the push_back below may reallocate the vector and
    // invalidate iterators.
    const auto first = result.candidates.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(before_columns);
    // Compares the text to be inserted: for "co" a column "count" equals the lowered keyword and
    // is dropped, while for "CO" the keyword stays "COUNT" and the column is offered too.
    if (std::any_of(first, last, [&](const Candidate& c) { return c.replacement == column; })) continue;
    result.candidates.push_back({column, column});
  }
  return result;
}

std::optional<std::string> ShellHelper::hint(std::string_view line, std::size_t pos,
                                             std::span<const std::string> history) const {
  // The hint continues the line, so it makes sense only with the cursor at the end.
  if (line.empty() || pos != line.size()) return std::nullopt;
  for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
    if (!entry->starts_with(line)) continue;
    // An entry equal to the line ends the search, so a longer entry further back is not suggested.
    if (entry->size() == line.size()) return std::nullopt;
    return entry->substr(line.size());
  }
  return std::nullopt;
}

// Adds escape sequences around pieces of the line but drops or changes none of its bytes. Each
// branch moves `at` past what it copied.
std::string ShellHelper::highlight(std::string_view line, std::size_t) const {
  std::string out;
  out.reserve(line.size() + 64);
  if (!line.empty() && line.front() == '.') {
    paint_into(out, ColourStyle::BoldYellow, line);
    return out;
  }
  std::size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == '\'') {
      // An unclosed string is coloured to the end of the line. A doubled quote needs no special
      // case: 'it''s' becomes two adjacent green runs, 'it' and 's'.
      const std::size_t close = line.find('\'', at + 1);
      const std::size_t end = close == std::string_view::npos ? line.size() : close + 1;
      paint_into(out, ColourStyle::Green, line.substr(at, end - at));
      at = end;
      continue;
    }
    // Reached only where a number begins: digits inside a word such as t1 are consumed by the word
    // branch below.
    if (c >= '0' && c <= '9') {
      std::size_t end = at + 1;
      while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
      paint_into(out, ColourStyle::Cyan, line.substr(at, end - at));
      at = end;
      continue;
    }
    std::size_t next = 0;
    const UChar32 first = code_point_at(line, at, next);
    if (first == '_' || is_alphabetic(first)) {
      std::size_t end = next;
      while (end < line.size()) {
        std::size_t after = 0;
        if (!is_word_char(code_point_at(line, end, after))) break;
        end = after;
      }
      const std::string_view word = line.substr(at, end - at);
      if (is_keyword(word)) {
        paint_into(out, ColourStyle::BoldBlue, word);
      } else {
        out += word;
      }
      at = end;
      continue;
    }
    // Spaces, punctuation and ill-formed bytes are copied uncoloured.
    out += line.substr(at, next - at);
    at = next;
  }
  return out;
}

Validation ShellHelper::validate(std::string_view input) const {
  const std::string_view trimmed = trim_white_space(input);
  // Blank input and dot-commands end at Enter without a terminator; the empty test must come
  // first, since front() needs a character.
  if (trimmed.empty() || trimmed.front() == '.') return Validation::Valid;
  // No backslash rule here: the loop's own completeness test has one, and
  // keeps collecting when the two disagree.
  return ends_complete_statement(trimmed, false) ? Validation::Valid : Validation::Incomplete;
}

}  // namespace orvanta::cli
