/*
 * Counts how often an expression tree refers to a column, and renames a column inside a stored
 * expression text. The rename works on the tokens, so the rest of the text keeps its spelling, and
 * it uses the tree as the judge: the words found must equal the references counted, and the new
 * text is parsed and counted again before it is returned.
 */
#include "sql/ddl/column_references.h"

#include <fmt/core.h>

#include <vector>

#include "common/identifier.h"
#include "sql/ddl/ddl_support.h"
#include "sql/catalog/stored_expr.h"
#include "sql/frontend/expr_walk.h"
#include "sql/parser/dialect.h"
#include "sql/parser/tokenizer.h"

namespace orvanta::sql::ddl {
namespace {

// Keeps a view of the name, which must outlive the walk.
class ReferenceCounter final : public frontend::ExprVisitor {
 public:
  explicit ReferenceCounter(std::string_view name) : name_(name) {}
  frontend::WalkStep visit(const Expr& e) override {
    // Stays empty for a node that is no column. For a qualified one the qualifier is ignored, so
    // NEW.price and price both count for "price".
    std::string_view column;
    if (const auto* c = e.as<Expr::Column>()) column = c->name;
    if (const auto* q = e.as<Expr::QualifiedColumn>()) column = q->column;
    if (!column.empty() && column.size() == name_.size() && eq_ignore_ascii_case(column, name_)) ++count;
    return frontend::WalkStep::Continue;
  }
  std::size_t count = 0;

 private:
  std::string_view name_;
};

// The bytes from `offset` up to, but not including, `end`.
struct Span {
  std::uint32_t offset;
  std::uint32_t end;
};

// Words naming the column that are not called (followed by "("), not a
// qualifier (followed by ".") and not a type name (after AS or "::"); with
// `quoted_only`, only those in quotes.
std::vector<Span> candidate_words(const std::vector<parser::Token>& tokens, std::string_view name, bool quoted_only) {
  std::vector<Span> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const parser::Token& t = tokens[i];
    if (!t.is_word() || t.text.size() != name.size() || !eq_ignore_ascii_case(t.text, name)) continue;
    if (quoted_only && t.quote == 0) continue;
    const parser::Token* next = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
    if (next != nullptr && (next->is_symbol("(") || next->is_symbol("."))) continue;
    // Skips the type in CAST(x AS price) and x::price.
    if (i > 0 && (tokens[i - 1].is_keyword("AS") || tokens[i - 1].is_symbol("::"))) continue;
    out.push_back(Span{t.offset, t.end});
  }
  return out;
}

// Spans must be ascending and must not overlap. Renaming qty to n in "qty > 0 AND qty < 9"
// replaces 0 to 3 and 12 to 15, giving "n > 0 AND n < 9".
std::string replaced(std::string_view text, const std::vector<Span>& spans, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  for (const Span& s : spans) {
    out.append(text.substr(at, s.offset - at));
    out.append(with);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::size_t count_column_references(const Expr& expr, std::string_view lowered) {
  ReferenceCounter counter(lowered);
  frontend::walk(expr, counter);
  return counter.count;
}

Result<std::string, SqlError> rename_column_in_text(std::string_view text, std::string_view old_name,
                                                    std::string_view new_name) {
  const ExprPtr before = ORV_TRY(catalog::parse_stored_expr(text));
  const std::size_t references = count_column_references(*before, old_name);
  // The text comes back unchanged, which tells rename_in_text that no new parse is needed.
  if (references == 0) return std::string(text);
  const parser::TokenizeResult tokens = parser::tokenize(text, parser::orvanta_dialect());
  // A name the grammar also reads as a keyword ("not" beside IS NOT NULL)
  // is referred to only in quotes: the quoted words are then the references.
  for (const bool quoted_only : {false, true}) {
    const std::vector<Span> spans = candidate_words(tokens.tokens, old_name, quoted_only);
    // Unequal numbers mean some word is not a reference, or one was missed, so nothing is replaced
    // on this pass.
    if (tokens.error || spans.size() != references) continue;
    // The bare name is tried first; the quoted one serves names that don't read as a column
    // without quotes.
    for (const std::string& spelling : {std::string(new_name), quoted_identifier(new_name)}) {
      std::string candidate = replaced(text, spans, spelling);
      auto after = catalog::parse_stored_expr(candidate);
      // An earlier reference to the new name would raise this count, so a rename that merges two
      // columns is turned down.
      if (after && count_column_references(**after, new_name) == references &&
          count_column_references(**after, old_name) == 0) {
        return candidate;
      }
    }
  }
  return std::unexpected(SqlError::Unsupported{
      fmt::format("cannot rename column '{}' referenced in '{}'", old_name, text)});
}

}  // namespace orvanta::sql::ddl
