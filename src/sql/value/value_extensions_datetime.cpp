// The date/time literal parsers as the casts want them: a value or none.
#include "sql/datetime/civil_calendar.h"
#include "sql/value/literal_parse.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql::ext {

namespace {
template <class T>
std::optional<T> value_or_none(Result<T, SqlError> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}
}  // namespace

std::optional<std::int64_t> parse_time(std::string_view text) { return value_or_none(sql::parse_time(text)); }
std::optional<std::int32_t> parse_date(std::string_view text) { return value_or_none(sql::parse_date(text)); }
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  return value_or_none(sql::parse_timestamp(text));
}
std::optional<Interval> parse_interval(std::string_view text) {
  return value_or_none(sql::parse_interval(text));
}

// Midnight of the day; the infinite dates give the infinite timestamps. A day
// beyond the 64-bit microsecond range (about year 294,247) has no timestamp.
std::optional<std::int64_t> date_to_timestamp(std::int32_t days) {
  return value_or_none(sql::date_to_timestamp(days));
}

}  // namespace orvanta::sql::ext
