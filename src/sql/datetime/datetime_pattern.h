// Readers of date/time text: fixed strftime-style patterns and the ISO 8601
// date-time grammar of RFC 3339 / RFC 9557 texts.
//
// Layer: sql (date/time kernels); used by the literal parsers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/datetime/civil_calendar.h"

namespace orvanta::sql {

// Pattern elements: a space matches any run of white space (also none);
// "-", ":", "T" match themselves; %Y an optional sign and 1-4 digits; %m, %d,
// %H, %M, %S 1-2 digits (second 60 reads as 59); %.f nothing, or "." and 1-9
// digits. Numeric fields may be preceded by white space; the whole text must
// be consumed. Fields a pattern lacks stay at midnight.
struct PatternRead {
  CivilDateTime dt;
  bool has_date = false;
};

// The reason a pattern failed is the description text.
// `check_date`: refuse dates that do not exist (false leaves the check to the
// caller, who may still move the year).
Result<PatternRead, std::string> read_pattern(std::string_view text, std::string_view pattern,
                                              bool check_date = true);

// One ISO 8601 date-time text: date, optional time, optional UTC offset, then
// bracketed annotations of which the first may name a zone.
struct IsoDateTime {
  CivilDateTime dt;
  bool has_time = false;
  std::optional<std::int64_t> offset;  // seconds east; "Z" is 0
  std::optional<std::string> zone;     // the first annotation when it names a zone or offset
};
std::optional<IsoDateTime> read_iso_datetime(std::string_view text);

}  // namespace orvanta::sql
