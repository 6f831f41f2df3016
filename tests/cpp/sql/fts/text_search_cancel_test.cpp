// A tripped cancel flag ends every full-text operation with the cancellation
// error and no result; an untripped one changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/fts/text_search.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsquery_parser.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

using Op = std::function<std::string(const CancelFlag*)>;

// Reduces a result to text so that operations with different value types fit one table. An error
// gives its message; a type with no branch here gives "ok", so for such types the comparisons
// below see success or the error text, not the content.
template <class T>
std::string outcome(const Result<T, SqlError>& r) {
  // The error check must come first, because every branch below that reads the result dereferences
  // it.
  if (!r) return r.error().message();
  if constexpr (std::is_same_v<T, Value>) return r->to_display();
  if constexpr (std::is_same_v<T, std::string>) return *r;
  if constexpr (std::is_arithmetic_v<T>) return std::to_string(*r);
  return "ok";
}

TEST(TextSearchCancel, every_operation_stops_on_a_tripped_flag) {
  const TextSearchConfig english = TextSearchConfig::English;
  // The inputs are built with a null flag, so no cancellation can affect them before the
  // operations under test run.
  const Value doc = *to_tsvector(english, "the quick brown fox jumps over the lazy dog", nullptr);
  const Value query = *to_tsquery(english, "quick <-> brown & fox:*", nullptr);
  const auto d = doc.shared_bytes();
  const auto q = query.shared_bytes();
  // The lambdas capture by reference, so the table must not outlive the document, the query or
  // their bytes. Nothing runs while it is built; the loop below calls each entry three times.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"to_tsvector", [&](const CancelFlag* f) { return outcome(to_tsvector(english, "a cat", f)); }},
      {"to_tsquery", [&](const CancelFlag* f) { return outcome(to_tsquery(english, "cat & dog", f)); }},
      {"plainto", [&](const CancelFlag* f) { return outcome(plainto_tsquery(english, "cat dog", f)); }},
      {"phraseto", [&](const CancelFlag* f) { return outcome(phraseto_tsquery(english, "cat dog", f)); }},
      {"websearch", [&](const CancelFlag* f) { return outcome(websearch_to_tsquery(english, "\"a cat\" -dog", f)); }},
      {"strip", [&](const CancelFlag* f) { return outcome(tsvector_strip(d, f)); }},
      {"setweight", [&](const CancelFlag* f) { return outcome(tsvector_setweight(d, 3, nullptr, f)); }},
      {"concat", [&](const CancelFlag* f) { return outcome(tsvector_concat(d, d, f)); }},
      {"match", [&](const CancelFlag* f) { return outcome(tsquery_match(d, q, f)); }},
      {"rank", [&](const CancelFlag* f) { return outcome(ts_rank(d, q, 0, false, f)); }},
      {"rank_cd", [&](const CancelFlag* f) { return outcome(ts_rank(d, q, 0, true, f)); }},
      {"headline", [&](const CancelFlag* f) { return outcome(ts_headline(english, "the quick fox", q, f)); }},
      {"format", [&](const CancelFlag* f) { return outcome(format_tsquery_bytes(q, f)); }},
  };
  CancelFlag tripped{true};
  CancelFlag idle{false};
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(op(&tripped), "storage error: the operation was cancelled") << name;
    // A null flag is the reference: passing a flag that is not set must give the same outcome as
    // passing none.
    EXPECT_EQ(op(&idle), op(nullptr)) << name;
  }
}

}  // namespace
}  // namespace orvanta::sql::fts
