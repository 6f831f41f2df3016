// The parse entries: pre-scan, splitting, extra statements, parsing with the
// dialect fallback, lowering, WITH NO DATA markers, the qualifier check.
#include "sql/frontend/parse_sql.h"

#include <type_traits>

#include "sql/frontend/lower_statement.h"
#include "sql/frontend/lowering_support.h"
#include "sql/frontend/pseudo_rows.h"
#include "sql/parser/extra_statements.h"
#include "sql/parser/parse_entry.h"
#include "sql/parser/prescan.h"
#include "sql/parser/statement_splitter.h"

namespace orvanta::sql::frontend {
namespace {

// Parse and Unsupported messages pass through as they are. Parser errors leave the switch and get
// the same prefix as from_parser_error, so a syntax error reads alike whichever recogniser found
// it.
SqlError from_extra_error(const parser::ExtraStatementError& e) {
  switch (e.kind) {
    case parser::ExtraStatementError::Kind::Parse: return parse_error(e.message);
    case parser::ExtraStatementError::Kind::Unsupported: return unsupported(e.message);
    case parser::ExtraStatementError::Kind::Parser: break;
  }
  return parse_error("sql parser error: " + e.message);
}

ReindexTarget::Kind reindex_kind(parser::ReindexTarget target) {
  switch (target) {
    case parser::ReindexTarget::All: return ReindexTarget::Kind::All;
    case parser::ReindexTarget::Table: return ReindexTarget::Kind::Table;
    case parser::ReindexTarget::Index: return ReindexTarget::Kind::Index;
    case parser::ReindexTarget::TableOrIndex: return ReindexTarget::Kind::TableOrIndex;
  }
  // Reached only by a value outside the enumerators, because the switch covers each one listed and
  // has no default.
  return ReindexTarget::Kind::All;
}

// Takes the variant by value and visits it by mutable reference, so the names can be moved out.
// The else branch takes every alternative but the refresh, so each of those needs a target and a
// name.
Statement from_extra_statement(parser::ExtraStatement extra) {
  return std::visit(
      [](auto& s) -> Statement {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, parser::RefreshMaterializedView>) {
          return make_statement(RefreshMatviewStmt{std::move(s.name), s.concurrently});
        } else {
          return make_statement(ReindexTarget{reindex_kind(s.target), std::move(s.name)});
        }
      },
      extra);
}

// The extra-statement recogniser's answer: a statement, an error, or nothing
// when the text is for the parser.
Result<std::optional<Statement>, SqlError> try_extra_statement(std::string_view text) {
  auto extra = parser::parse_extra_statements(text);
  if (!extra) return std::unexpected(from_extra_error(extra.error()));
  // Success with an empty optional means the text is not an extra statement, and the caller must
  // hand it to the parser.
  if (!*extra) return std::optional<Statement>{};
  return std::optional<Statement>{from_extra_statement(std::move(**extra))};
}

Result<std::vector<parser::Statement>, SqlError> parse_text(std::string_view text) {
  auto parsed = parser::parse_with_dialect_fallback(text);
  if (!parsed) return std::unexpected(from_parser_error(parsed.error()));
  return std::move(*parsed);
}

// Takes the statement by mutable reference because the pass may rewrite it as well as reject it.
// Each call starts with fresh scopes, so nothing carries over from one statement to the next.
Result<void, SqlError> check_qualifiers(Statement& statement, bool allow_unresolved) {
  QualifierScopes scopes;
  scopes.allow_unresolved = allow_unresolved;
  return rewrite_pseudo_rows(scopes, statement);
}

SqlError empty_sql() { return parse_error("empty SQL"); }

}  // namespace

SqlError from_parser_error(const parser::ParserError& error) {
  return parse_error("sql parser error: " + error.message);
}

Result<std::vector<Statement>, SqlError> parse_sql(std::string_view sql, bool allow_unresolved) {
  const parser::PrescanResult prescan = parser::prescan_sql(sql);
  std::vector<Statement> out;
  // Every piece is offered to the extra-statement recogniser first, and only what it leaves goes
  // to the parser. The first error ends the call, and statements already lowered are dropped.
  for (std::string_view piece : parser::split_statements(prescan.text(sql))) {
    std::optional<Statement> extra = ORV_TRY(try_extra_statement(piece));
    if (extra) {
      out.push_back(std::move(*extra));
      continue;
    }
    std::vector<parser::Statement> parsed = ORV_TRY(parse_text(piece));
    for (const parser::Statement& statement : parsed) out.push_back(ORV_TRY(lower_statement(statement)));
  }
  if (out.empty()) return std::unexpected(empty_sql());
  // Markers pair with materialized views by order, so the iterator moves only when a view is met.
  // Markers false, true over a view, a SELECT and a view give with_data true for the first view
  // and false for the second.
  auto marker = prescan.with_no_data.begin();
  for (Statement& statement : out) {
    if (marker == prescan.with_no_data.end()) break;
    if (auto* matview = statement.as<CreateMatviewStmt>()) matview->with_data = !*marker++;
  }
  // Runs once everything is lowered, so a syntax error in a later statement is reported before a
  // qualifier error in an earlier one.
  for (Statement& statement : out) ORV_CHECK(check_qualifiers(statement, allow_unresolved));
  return out;
}

// Handles a single statement without the splitter: the recogniser sees the raw text, and the count
// is checked on the parser's result.
Result<Statement, SqlError> parse_statement(std::string_view sql, bool allow_unresolved) {
  std::optional<Statement> extra = ORV_TRY(try_extra_statement(sql));
  if (extra) return std::move(*extra);
  const parser::PrescanResult prescan = parser::prescan_sql(sql);
  std::vector<parser::Statement> parsed = ORV_TRY(parse_text(prescan.text(sql)));
  if (parsed.empty()) return std::unexpected(empty_sql());
  if (parsed.size() > 1) return std::unexpected(unsupported("multiple statements"));
  Statement statement = ORV_TRY(lower_statement(parsed.front()));
  // One statement needs at most the first marker; without any, with_data stays as lowering left
  // it.
  if (auto* matview = statement.as<CreateMatviewStmt>(); matview && !prescan.with_no_data.empty())
    matview->with_data = !prescan.with_no_data.front();
  ORV_CHECK(check_qualifiers(statement, allow_unresolved));
  return statement;
}

}  // namespace orvanta::sql::frontend
