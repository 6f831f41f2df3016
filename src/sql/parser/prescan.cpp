/*
 * Cuts a trailing WITH NO DATA out of each statement that creates a materialized view, before the
 * text is parsed, and records one flag per such statement. A cheap byte scan comes first; text
 * that passes it is split into statements, each tested on its leading tokens and then tokenized in
 * full to find the bytes to drop. The output string is built lazily, so text with nothing to cut
 * is not copied.
 */
#include "sql/parser/prescan.h"

#include "sql/parser/dialect.h"
#include "sql/parser/statement_splitter.h"
#include "sql/parser/tokenizer.h"

namespace orvanta::sql::parser {

namespace {

// Setting bit 0x20 folds ASCII upper case, so lower_word must consist of lower-case letters. This
// is a substring match: a hit inside a longer name or a comment merely costs the full scan.
bool contains_ascii_word_ci(std::string_view text, std::string_view lower_word) {
  for (size_t at = 0; at + lower_word.size() <= text.size(); ++at) {
    size_t k = 0;
    while (k < lower_word.size() && (text[at + k] | 0x20) == lower_word[k]) ++k;
    if (k == lower_word.size()) return true;
  }
  return false;
}

// CREATE [OR REPLACE] [TEMP | TEMPORARY] MATERIALIZED VIEW, read from the
// statement's first six significant tokens only.
bool starts_create_matview(std::string_view piece) {
  TokenStream stream(piece, orvanta_dialect());
  std::vector<Token> sig;
  // Six covers the longest form, CREATE OR REPLACE TEMP MATERIALIZED VIEW.
  while (sig.size() < 6) {
    Token t = stream.next();
    if (t.kind == TokenKind::Eof) break;
    if (!t.is_trivia()) sig.push_back(std::move(t));
  }
  size_t i = 0;
  const auto word = [&](const char* kw) {
    if (i < sig.size() && sig[i].is_keyword(kw)) {
      ++i;
      return true;
    }
    return false;
  };
  if (!word("CREATE")) return false;
  if (i + 1 < sig.size() && sig[i].is_keyword("OR") && sig[i + 1].is_keyword("REPLACE")) i += 2;
  if (!word("TEMPORARY")) word("TEMP");
  return word("MATERIALIZED") && word("VIEW");
}

struct Cut {
  size_t begin = 0;
  size_t end = 0;
};

// The byte range of a trailing "<space>WITH<space>NO<space>DATA" in the
// statement's tokens, separated by white space only.
std::optional<Cut> trailing_with_no_data(const std::vector<Token>& tokens) {
  std::vector<size_t> sig;  // indices of significant tokens
  for (size_t i = 0; i < tokens.size(); ++i)
    if (!tokens[i].is_trivia() && tokens[i].kind != TokenKind::Eof) sig.push_back(i);
  if (sig.size() < 4) return std::nullopt;
  const size_t with = sig[sig.size() - 3], no = sig[sig.size() - 2], data = sig.back();
  if (!tokens[with].is_keyword("WITH") || !tokens[no].is_keyword("NO") || !tokens[data].is_keyword("DATA"))
    return std::nullopt;
  const auto only_space_between = [&](size_t a, size_t b) {
    if (b != a + 2) return false;
    return tokens[a + 1].kind == TokenKind::Whitespace;
  };
  if (!only_space_between(with, no) || !only_space_between(no, data)) return std::nullopt;
  // The white space before WITH belongs to the cut; testing for index 0 first keeps with - 1 in
  // range.
  if (with == 0 || tokens[with - 1].kind != TokenKind::Whitespace) return std::nullopt;
  return Cut{tokens[with - 1].offset, tokens[data].end};
}

}  // namespace

PrescanResult prescan_sql(std::string_view sql) {
  PrescanResult result;
  // Most texts name no materialized view at all: one byte scan settles it,
  // however long the text.
  if (!contains_ascii_word_ci(sql, "materialized")) return result;
  size_t copied = 0;
  for (const StatementSpan& span : statement_spans(sql)) {
    const std::string_view piece = sql.substr(span.begin, span.end - span.begin);
    if (!starts_create_matview(piece)) continue;
    TokenizeResult tokens = tokenize(piece, orvanta_dialect(), /*keep_trivia=*/true);
    std::optional<Cut> cut;
    if (!tokens.error) cut = trailing_with_no_data(tokens.tokens);
    // A statement that fails to tokenize still gets a flag, false, so flags stay aligned with the
    // statements.
    result.with_no_data.push_back(cut.has_value());
    if (cut) {
      if (!result.rewritten) result.rewritten.emplace().reserve(sql.size());
      result.rewritten->append(sql.substr(copied, span.begin + cut->begin - copied));
      // Cut offsets count from the start of the piece, hence span.begin. For "CREATE MATERIALIZED
      // VIEW v AS SELECT 1 WITH NO DATA" at offset 0, bytes 0 to 37 are kept and copied becomes
      // 51.
      copied = span.begin + cut->end;
    }
  }
  if (result.rewritten) result.rewritten->append(sql.substr(copied));
  return result;
}

}  // namespace orvanta::sql::parser
