// Placeholders for the full-text services of value_extensions.h, replaced file
// for file as those subsystems land. Until then tsvector and tsquery payloads
// are not renderable. (The date/time and JSON services live in
// value_extensions_datetime.cpp and value_extensions_json.cpp.)
#include "sql/value/value_extensions.h"

namespace orvanta::sql::ext {

Result<void, SqlError> append_tsvector_lexemes(std::span<const std::uint8_t>,
                                               const CancelFlag* cancel, std::string&) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return std::unexpected(SqlError::Unsupported{"tsvector text form"});
}

Result<std::string, SqlError> format_tsquery(std::span<const std::uint8_t>, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return std::unexpected(SqlError::Unsupported{"tsquery text form"});
}

std::string tsquery_to_text(std::span<const std::uint8_t>) { return "<invalid tsquery>"; }

}  // namespace orvanta::sql::ext
