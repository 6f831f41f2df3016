// The date/time literal parsers as the casts want them: a value or none.
#include "sql/literal_parse.h"
#include "sql/value_extensions.h"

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

}  // namespace orvanta::sql::ext
