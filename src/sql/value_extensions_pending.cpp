// Placeholders for the JSON, full-text and date/time services of
// value_extensions.h, replaced file for file as those subsystems land. Until
// then JSONB, tsvector and tsquery payloads are not renderable and temporal and
// JSON texts do not parse, so every cast that needs them has no value.
#include "sql/value_extensions.h"

namespace orvanta::sql::ext {

Result<std::string, SqlError> jsonb_to_text(std::span<const std::uint8_t>, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return std::unexpected(SqlError::Unsupported{"JSONB text form"});
}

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

// Midnight of the day; the infinite dates give the infinite timestamps. A finite
// day count always fits (|days| < 2^31, one day < 2^37 microseconds).
std::optional<std::int64_t> date_to_timestamp(std::int32_t days) {
  if (days == kDateInfinity) return kTimestampInfinity;
  if (days == kDateNegInfinity) return kTimestampNegInfinity;
  return static_cast<std::int64_t>(days) * kMicrosPerDay;
}
bool parse_json_literal(std::string_view) { return false; }
std::optional<Bytes> parse_jsonb_literal(std::string_view) { return std::nullopt; }

}  // namespace orvanta::sql::ext
