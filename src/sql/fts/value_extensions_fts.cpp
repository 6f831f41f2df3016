// The full-text services of value_extensions.h: the text forms of tsvector
// and tsquery payloads.
#include "sql/fts/tsquery.h"
#include "sql/fts/tsvector.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql::ext {

// Appends piece by piece, so on an error out may already hold part of the text.
Result<void, SqlError> append_tsvector_lexemes(std::span<const std::uint8_t> tsvector, const CancelFlag* cancel,
                                               std::string& out) {
  return fts::append_tsvector_text(tsvector, cancel, out);
}

Result<std::string, SqlError> format_tsquery(std::span<const std::uint8_t> tsquery, const CancelFlag* cancel) {
  return fts::format_tsquery_bytes(tsquery, cancel);
}

// For callers that cannot take an error: with no flag it cannot be cancelled, and bytes that fail
// to format give a fixed placeholder.
std::string tsquery_to_text(std::span<const std::uint8_t> tsquery) {
  auto text = fts::format_tsquery_bytes(tsquery, nullptr);
  return text ? std::move(*text) : std::string("<invalid tsquery>");
}

}  // namespace orvanta::sql::ext
