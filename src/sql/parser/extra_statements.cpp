/*
 * Recognises two maintenance statements by their leading words and parses them with the ordinary
 * tokenizer and the parser's name rule. The text is first trimmed, then tested for the REFRESH
 * prefix and then for the word REINDEX. There are three outcomes to keep apart: an empty optional
 * sends the text on to the main parser, a value is a finished statement, and an error is final
 * because the text was already claimed by one of the two forms.
 */
#include "sql/parser/extra_statements.h"

#include "sql/parser/dialect.h"
#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"
#include "sql/parser/unicode_text.h"

namespace orvanta::sql::parser {

namespace {

using Outcome = std::expected<std::optional<ExtraStatement>, ExtraStatementError>;

// Trims on both sides of removing the semicolons, so " REINDEX ;; " becomes "REINDEX". The result
// is a view into the caller's text.
std::string_view strip_statement(std::string_view sql) {
  sql = trim_unicode(sql);
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  return trim_unicode(sql);
}

// Changes only A to Z, so the length stays the same and the bytes of UTF-8 characters are left
// alone.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Outcome fail(ExtraStatementError::Kind kind, std::string message) {
  return std::unexpected(ExtraStatementError{kind, std::move(message)});
}

// Keeps only the message; the parser's own error kind is replaced by Kind::Parser.
Outcome parser_failure(ParserError error) {
  return fail(ExtraStatementError::Kind::Parser, std::move(error.message));
}

std::string join_parts(const ObjectName& name) {
  std::string out;
  for (size_t i = 0; i < name.parts.size(); ++i) {
    if (i) out.push_back('.');
    out.append(name.parts[i].value);
  }
  return out;
}

// REFRESH MATERIALIZED VIEW [CONCURRENTLY] name: the name is read as an
// object name by the tokenizer, so quoting keeps spaces, and any text after it
// is a parse error rather than silently ignored.
std::optional<Outcome> try_refresh(std::string_view text) {
  static constexpr std::string_view kPrefix = "refresh materialized view";
  // Only the prefix decides; the text may be megabytes long.
  const std::string lower = ascii_lower(text.substr(0, kPrefix.size()));
  // The prefix must match with exactly one plain space between its words. A text shorter than the
  // prefix is declined by the size test.
  if (lower.size() <= kPrefix.size() - 1 || lower.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  const std::string_view rest = trim_unicode_start(text.substr(kPrefix.size()));
  // Must come before the next test. For the bare 25-character prefix rest is empty and both sizes
  // there are 0, so the text would be declined instead of reported. With "VIEWx" nothing was
  // trimmed, the sizes are 1 and 1, and the text is declined.
  if (rest.empty()) return fail(ExtraStatementError::Kind::Parse, kRefreshRequiresName);
  if (rest.size() == text.size() - kPrefix.size()) return std::nullopt;  // REFRESH ... VIEWx: not this form
  TokenizeResult tokens = tokenize(rest, orvanta_dialect());
  if (tokens.error) return parser_failure(std::move(*tokens.error));
  Parser parser(orvanta_dialect(), std::move(tokens.tokens));
  RefreshMaterializedView refresh;
  // CONCURRENTLY is the option only when a name can still follow. Before "." it is the first part
  // of a qualified name, and at the end of the text it is the name itself.
  if (parser.peek_keyword("CONCURRENTLY") && !parser.peek(1).is_symbol(".") &&
      parser.peek(1).kind != TokenKind::Eof) {
    parser.advance();
    refresh.concurrently = true;
  }
  ParseResult<ObjectName> name = parser.parse_object_name();
  if (!name) return parser_failure(std::move(name).error());
  if (!parser.at_end()) return parser_failure(parser.expected("end of statement"));
  // Lower-cases the whole name, quoted parts included, whereas parse_reindex keeps the case.
  refresh.name = ascii_lower(join_parts(*name));
  if (refresh.name.empty()) return fail(ExtraStatementError::Kind::Parse, kRefreshRequiresName);
  return Outcome{ExtraStatement{std::move(refresh)}};
}

// Needs a word boundary after the seven letters: "reindex(" qualifies, "reindexes" and "reindex_x"
// do not. When no character can be decoded there, the text is still claimed and the tokenizer gets
// to judge it.
bool starts_reindex(std::string_view text) {
  if (text.size() < 7 || ascii_lower(text.substr(0, 7)) != "reindex") return false;
  if (text.size() == 7) return true;
  char32_t cp = 0;
  if (decode_utf8(text, 7, cp) == 0) return true;
  return !(is_unicode_alnum(cp) || cp == U'_');
}

Outcome parse_reindex(std::string_view text) {
  TokenizeResult tokens = tokenize(text, orvanta_dialect());
  if (tokens.error) return parser_failure(std::move(*tokens.error));
  Parser parser(orvanta_dialect(), std::move(tokens.tokens));
  if (!parser.parse_keyword("REINDEX")) return parser_failure(parser.expected("REINDEX"));
  if (parser.peek_symbol("(")) return fail(ExtraStatementError::Kind::Unsupported, kReindexUnsupported);
  std::string keyword;
  // At most one of these words is taken, and it is taken before a name is looked for. "REINDEX
  // table" therefore has a keyword but no name and is refused below.
  for (const char* kw : {"TABLE", "INDEX", "DATABASE", "SCHEMA", "SYSTEM"}) {
    if (parser.parse_keyword(kw)) {
      keyword = kw;
      break;
    }
  }
  if (parser.parse_keyword("CONCURRENTLY")) return fail(ExtraStatementError::Kind::Unsupported, kReindexUnsupported);
  std::optional<std::string> name;
  if (!parser.at_end()) {
    ParseResult<ObjectName> object = parser.parse_object_name();
    if (!object) return parser_failure(std::move(object).error());
    if (!parser.at_end()) return parser_failure(parser.expected("end of statement"));
    name = join_parts(*object);
  }
  Reindex reindex;
  // Only some pairs of keyword and name are accepted. No name means everything, with or without
  // DATABASE; a name needs TABLE, INDEX or no keyword. The rest, such as SCHEMA s or DATABASE d,
  // is well formed but unsupported.
  if (!name && (keyword.empty() || keyword == "DATABASE")) {
    reindex.target = ReindexTarget::All;
  } else if (name && keyword == "TABLE") {
    reindex.target = ReindexTarget::Table;
  } else if (name && keyword == "INDEX") {
    reindex.target = ReindexTarget::Index;
  } else if (name && keyword.empty()) {
    reindex.target = ReindexTarget::TableOrIndex;
  } else {
    return fail(ExtraStatementError::Kind::Unsupported, kReindexUnsupported);
  }
  if (name) reindex.name = std::move(*name);
  return Outcome{ExtraStatement{std::move(reindex)}};
}

}  // namespace

std::expected<std::optional<ExtraStatement>, ExtraStatementError> parse_extra_statements(std::string_view sql) {
  const std::string_view text = strip_statement(sql);
  // An engaged result may itself hold an error, and it is returned as it is, so a malformed
  // REFRESH does not reach the main parser.
  if (std::optional<Outcome> refresh = try_refresh(text)) return std::move(*refresh);
  if (starts_reindex(text)) return parse_reindex(text);
  return std::optional<ExtraStatement>{};
}

}  // namespace orvanta::sql::parser
