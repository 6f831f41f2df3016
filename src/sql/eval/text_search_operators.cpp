/*
 * Checks the operand types, tells document from query, turns text on either side into its
 * full-text form and passes both byte strings to the matcher, while concatenation forwards its
 * operands directly.
 */
#include "sql/eval/text_search_operators.h"

#include "sql/eval/extension_operators.h"
#include "sql/fts/text_search.h"

namespace orvanta::sql::eval {

namespace {

// The pairs are not symmetric: TEXT @@ TSQUERY passes, but TSQUERY @@ TEXT is refused because a
// query on the left accepts only a TSVECTOR.
bool is_text_search_match(const Value& left, const Value& right) {
  if (left.is(TypeTag::TsQuery)) return right.is(TypeTag::TsVector);
  return (left.is(TypeTag::TsVector) || left.is(TypeTag::Text)) &&
         (right.is(TypeTag::TsQuery) || right.is(TypeTag::Text));
}

}  // namespace

Result<Value, SqlError> eval_text_search_match(const Value& left, const Value& right, const CancelFlag* interrupt) {
  if (!is_text_search_match(left, right)) {
    return std::unexpected(SqlError::TypeMismatch{
        "JSONB @@ text, tsvector @@ tsquery", left.data_type().to_string() + " @@ " + right.data_type().to_string()});
  }
  // After the check above, the left tag alone settles the roles; for TEXT @@ TEXT the left operand
  // is the document.
  const bool query_left = left.is(TypeTag::TsQuery);
  const Value& doc_operand = query_left ? right : left;
  const Value& query_operand = query_left ? left : right;
  const Value doc = doc_operand.is(TypeTag::Text)
                        ? ORV_TRY(fts::to_tsvector(fts::TextSearchConfig::English, doc_operand.as_text(), interrupt))
                        : doc_operand;
  const Value query =
      query_operand.is(TypeTag::Text)
          ? ORV_TRY(fts::plainto_tsquery(fts::TextSearchConfig::English, query_operand.as_text(), interrupt))
          : query_operand;
  return Value::boolean(ORV_TRY(fts::tsquery_match(doc.shared_bytes(), query.shared_bytes(), interrupt)));
}

// Tests no type tags here, so callers must settle the operand types first.
Result<Value, SqlError> tsvector_concat(const Value& left, const Value& right, const CancelFlag* interrupt) {
  return fts::tsvector_concat(left.shared_bytes(), right.shared_bytes(), interrupt);
}

}  // namespace orvanta::sql::eval
