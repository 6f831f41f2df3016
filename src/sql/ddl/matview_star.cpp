/*
 * Rewrites the single wildcard of a query's select list into quoted column names by working on
 * tokens and splicing the original text. It finds the only SELECT outside parentheses, cuts its
 * list into items, picks out the wildcard and works out how many output columns it covers.
 * Wherever the text leaves this open, the result is none and the caller keeps the query as
 * written.
 */
#include "sql/ddl/matview_star.h"

#include <cstddef>

#include "sql/ddl/ddl_support.h"
#include "sql/parser/dialect.h"
#include "sql/parser/tokenizer.h"

namespace orvanta::sql::ddl {
namespace {

using parser::Token;

// Words that end a select list at its own depth.
bool ends_select_list(const Token& t) {
  for (const char* word : {"FROM", "WHERE", "GROUP", "HAVING", "WINDOW", "QUALIFY", "ORDER", "LIMIT", "OFFSET",
                           "FETCH", "UNION", "INTERSECT", "EXCEPT", "INTO", "WITH"}) {
    if (t.is_keyword(word)) return true;
  }
  return false;
}

// One item of the select list: tokens [first, last].
struct ItemSpan {
  std::size_t first;
  std::size_t last;
};

}  // namespace

std::optional<std::string> expand_select_star(std::string_view select_sql, const std::vector<std::string>& columns) {
  const parser::TokenizeResult lexed = parser::tokenize(select_sql, parser::orvanta_dialect());
  if (lexed.error) return std::nullopt;
  const std::vector<Token>& tokens = lexed.tokens;
  // The one SELECT at depth 0; WITH items sit inside parentheses.
  std::optional<std::size_t> select_at;
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].is_symbol("(")) ++depth;
    if (tokens[i].is_symbol(")")) --depth;
    if (depth != 0 || !tokens[i].is_keyword("SELECT")) continue;
    if (select_at) return std::nullopt;  // a set operation
    select_at = i;
  }
  if (!select_at) return std::nullopt;
  std::size_t i = *select_at + 1;
  if (i < tokens.size() && tokens[i].is_keyword("ALL")) ++i;
  if (i < tokens.size() && tokens[i].is_keyword("DISTINCT")) {
    ++i;
    // The parenthesised list after DISTINCT ON is not a select item, so such a query is left as
    // written.
    if (i < tokens.size() && tokens[i].is_keyword("ON")) return std::nullopt;
  }
  std::vector<ItemSpan> items;
  std::size_t start = i;
  depth = 0;
  for (; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.is_symbol("(") || t.is_symbol("[")) ++depth;
    if (t.is_symbol(")") || t.is_symbol("]")) --depth;
    // A negative depth means a closing bracket that was not opened inside the list, which ends it
    // as well.
    const bool end = t.kind == parser::TokenKind::Eof || t.is_symbol(";") || (depth == 0 && ends_select_list(t)) ||
                     depth < 0;
    if (end || (depth == 0 && t.is_symbol(","))) {
      // An empty item, as in `a,,b` or a list with nothing in it, means the text is not
      // understood.
      if (i == start) return std::nullopt;
      items.push_back(ItemSpan{start, i - 1});
      start = i + 1;
      if (end) break;
    }
  }
  // The wildcard: `*` alone, or a qualifier's `.*` (q.*, s.q.*).
  std::optional<std::size_t> star;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const ItemSpan& item = items[k];
    if (!tokens[item.last].is_symbol("*")) continue;
    bool qualified = true;
    for (std::size_t j = item.first; j < item.last; ++j) {
      // Words belong at even distances from the item's start and dots at odd ones, so the final
      // `*` falls at an even distance: 0 for `*`, 2 for `q.*`, 4 for `s.q.*`. A product such as `a
      // * b` does not match.
      const bool word_place = (j - item.first) % 2 == 0;
      qualified = qualified && (word_place ? tokens[j].is_word() : tokens[j].is_symbol("."));
    }
    if (!qualified || (item.last - item.first) % 2 != 0) continue;
    if (star) return std::nullopt;  // two wildcards: their widths are not known apart
    star = k;
  }
  // The second test keeps the unsigned subtraction below from wrapping.
  if (!star || columns.size() + 1 < items.size()) return std::nullopt;
  // Every other item gives one column and the wildcard the rest. For `a, t.*, b` with 5 columns
  // the width is 5 + 1 - 3 = 3, and the wildcard stands for `columns[1]` to `columns[3]`.
  const std::size_t width = columns.size() + 1 - items.size();
  if (width == 0) return std::nullopt;
  const ItemSpan& item = items[*star];
  // The source text before the `*`, dot included, so it is empty for a bare `*`.
  const std::string_view qualifier =
      select_sql.substr(tokens[item.first].offset, tokens[item.last].offset - tokens[item.first].offset);
  std::string expanded;
  for (std::size_t c = *star; c < *star + width; ++c) {
    if (!expanded.empty()) expanded += ", ";
    expanded += qualifier;
    expanded += quoted_identifier(columns[c]);
  }
  // Text on both sides of the wildcard is carried over unchanged.
  std::string out(select_sql.substr(0, tokens[item.first].offset));
  out += expanded;
  out += select_sql.substr(tokens[item.last].end);
  return out;
}

}  // namespace orvanta::sql::ddl
