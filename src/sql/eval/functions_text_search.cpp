// The text-search functions: argument checks, then the full-text bodies. The
// dispatcher has checked the counts (with the lower-case names these functions
// use in their messages) and applied the NULL rules.
#include <fmt/core.h>

#include <string>
#include <unordered_set>

#include "sql/eval/function_call.h"
#include "sql/fts/text_search.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/tsquery.h"

namespace orvanta::sql::eval {
namespace {

using fts::TextSearchConfig;
using Constructor = Result<Value, SqlError> (*)(TextSearchConfig, std::string_view, const CancelFlag*);

// The flag handed to the full-text bodies is the same one the is_cancelled checks in this
// namespace poll.
const CancelFlag* cancel_of(const FunctionCall& c) { return c.env.scope.interrupt; }

// Only the type is judged here; whether the name exists is decided by the lookup, whose error is
// passed on.
Result<TextSearchConfig, SqlError> config_argument(const Value& v) {
  if (!v.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT (config)", v));
  return fts::text_search_config_from_name(v.as_text());
}

// (text) under "english", or (configuration, text).
Result<Value, SqlError> construct(const FunctionCall& c, Constructor body) {
  // The text is the last argument in both forms, so back() finds it with or without a
  // configuration.
  const Value& text = c.args.back();
  // Both types are checked before the configuration name is looked up. A call with a wrong text
  // type and an unknown configuration therefore reports the type, not the name.
  if (c.args.size() == 2 && !c.args[0].is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT (config)", c.args[0]));
  if (!text.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT", text));
  const TextSearchConfig config =
      c.args.size() == 2 ? ORV_TRY(config_argument(c.args[0])) : TextSearchConfig::English;
  return body(config, text.as_text(), cancel_of(c));
}

// Shared by both rank functions, which differ only in `cover_density`. The document and query
// types are checked first, so a mismatch there is reported even when the third argument is NULL.
Result<Value, SqlError> rank(const FunctionCall& c, bool cover_density) {
  const Value& doc = c.args[0];
  const Value& query = c.args[1];
  if (!doc.is(TypeTag::TsVector)) return std::unexpected(type_mismatch("TSVECTOR", doc));
  if (!query.is(TypeTag::TsQuery)) return std::unexpected(type_mismatch("TSQUERY", query));
  // Leaving out the third argument is the same as passing 0.
  std::int64_t flags = 0;
  if (c.args.size() == 3) {
    if (c.args[2].is_null()) return Value::null();
    if (!c.args[2].is(TypeTag::Integer)) return std::unexpected(type_mismatch("INTEGER (norm)", c.args[2]));
    flags = c.args[2].as_integer();
  }
  return Value::real(
      ORV_TRY(fts::ts_rank(doc.shared_bytes(), query.shared_bytes(), flags, cover_density, cancel_of(c))));
}

}  // namespace

// These five differ only in the full-text body they pass; argument forms, checks and error texts
// come from construct and so stay alike.
Result<Value, SqlError> fn_to_tsvector(const FunctionCall& c) { return construct(c, fts::to_tsvector); }
Result<Value, SqlError> fn_to_tsquery(const FunctionCall& c) { return construct(c, fts::to_tsquery); }
Result<Value, SqlError> fn_plainto_tsquery(const FunctionCall& c) { return construct(c, fts::plainto_tsquery); }
Result<Value, SqlError> fn_phraseto_tsquery(const FunctionCall& c) { return construct(c, fts::phraseto_tsquery); }
Result<Value, SqlError> fn_websearch_to_tsquery(const FunctionCall& c) {
  return construct(c, fts::websearch_to_tsquery);
}

// There is no configuration or text to resolve: the stored bytes of the document go straight to
// the full-text body with the cancel flag.
Result<Value, SqlError> fn_strip(const FunctionCall& c) {
  if (!c.args[0].is(TypeTag::TsVector)) return std::unexpected(type_mismatch("TSVECTOR", c.args[0]));
  return fts::tsvector_strip(c.args[0].shared_bytes(), cancel_of(c));
}

Result<Value, SqlError> fn_setweight(const FunctionCall& c) {
  const Value& doc = c.args[0];
  const Value& weight = c.args[1];
  if (!doc.is(TypeTag::TsVector)) return std::unexpected(type_mismatch("TSVECTOR", doc));
  if (!weight.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT", weight));
  const std::string_view w = weight.as_text();
  // Setting bit 0x20 folds an ASCII capital to lower case: 'B' (0x42) becomes 'b' (0x62). Anything
  // but a single byte becomes -1, which fails the range test below without a separate branch.
  const int letter = w.size() == 1 ? (w[0] | 0x20) : -1;
  if (letter < 'a' || letter > 'd') {
    // The message shows the first byte as a number, so "x" reports 120 and an empty string 0. The
    // unsigned cast keeps bytes above 0x7F from showing as negative.
    const int first = w.empty() ? 0 : static_cast<unsigned char>(w[0]);
    return std::unexpected(invalid_value(fmt::format("unrecognized weight: {}", first)));
  }
  const auto stored_weight = static_cast<std::uint8_t>('d' - letter);  // A 3 .. D 0
  // A null pointer stands for "no list given". An empty array takes the path below and passes an
  // empty set, so the two cases stay distinct for the callee.
  if (c.args.size() == 2) return fts::tsvector_setweight(doc.shared_bytes(), stored_weight, nullptr, cancel_of(c));
  const Value& list = c.args[2];
  if (!list.is(TypeTag::Array)) return std::unexpected(type_mismatch("TEXT[]", list));
  // Duplicates collapse in the set and NULL elements are skipped, but one element of another type
  // fails the whole call. Cancellation is polled per element because the array's length is up to
  // the caller.
  std::unordered_set<std::string> only;
  for (const Value& e : list.as_array()) {
    if (is_cancelled(cancel_of(c))) return std::unexpected(cancelled_error());
    if (e.is_null()) continue;
    if (!e.is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT[]", e));
    only.emplace(e.as_text());
  }
  return fts::tsvector_setweight(doc.shared_bytes(), stored_weight, &only, cancel_of(c));
}

Result<Value, SqlError> fn_numnode(const FunctionCall& c) {
  if (!c.args[0].is(TypeTag::TsQuery)) return std::unexpected(type_mismatch("TSQUERY", c.args[0]));
  // The stored bytes are decoded into a query tree before its nodes are counted. Both steps can
  // fail and both take the cancel flag.
  const fts::TsQueryPtr query = ORV_TRY(fts::tsquery_decode(c.args[0].shared_bytes(), cancel_of(c)));
  return Value::integer(ORV_TRY(fts::tsquery_node_count(*query, cancel_of(c))));
}

Result<Value, SqlError> fn_ts_lexize(const FunctionCall& c) {
  const TextSearchConfig config = ORV_TRY(config_argument(c.args[0]));
  if (!c.args[1].is(TypeTag::Text)) return std::unexpected(type_mismatch("TEXT (word)", c.args[1]));
  // normalize_query_word takes no cancel flag, so the flag is polled just before and just after
  // it; a cancellation arriving during the call is then reported instead of a result.
  if (is_cancelled(cancel_of(c))) return std::unexpected(cancelled_error());
  std::optional<std::string> lexeme = fts::normalize_query_word(config, c.args[1].as_text());
  if (is_cancelled(cancel_of(c))) return std::unexpected(cancelled_error());
  // A word for which normalization yields no lexeme gives NULL, not an empty text.
  return lexeme ? Value::text(*lexeme) : Value::null();
}

Result<Value, SqlError> fn_ts_headline(const FunctionCall& c) {
  // (document, query), (config, document, query) or (config, document,
  // query, options); the options are accepted and have no effect.
  const bool with_config = c.args.size() >= 3;
  const TextSearchConfig config = with_config ? ORV_TRY(config_argument(c.args[0])) : TextSearchConfig::English;
  // A leading configuration moves the other arguments by one: document and query are 0 and 1
  // without it, 1 and 2 with it. Three arguments always mean a configuration comes first, so a
  // two-argument call cannot name one.
  const Value& doc = c.args[with_config ? 1 : 0];
  const Value& query = c.args[with_config ? 2 : 1];
  if (!doc.is(TypeTag::Text)) return std::unexpected(SqlError::TypeMismatch{"TEXT", "non-text"});
  if (!query.is(TypeTag::TsQuery)) return std::unexpected(SqlError::TypeMismatch{"TSQUERY", "non-tsquery"});
  return Value::text(ORV_TRY(fts::ts_headline(config, doc.as_text(), query.shared_bytes(), cancel_of(c))));
}

Result<Value, SqlError> fn_ts_rank(const FunctionCall& c) { return rank(c, false); }
Result<Value, SqlError> fn_ts_rank_cd(const FunctionCall& c) { return rank(c, true); }

}  // namespace orvanta::sql::eval
