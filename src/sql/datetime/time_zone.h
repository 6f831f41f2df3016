// TimeZone: a named zone of the system's IANA database or a fixed UTC offset.
//
// Layer: sql (date/time kernels). A TimeZone is an immutable, reference-counted
// handle; copies share it and it may cross threads. The database is opened once
// per process on first use and indexed by lower-cased name: a zone name from
// input is only ever a key into that index, never a path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {

// Fixed offsets lie within +-15:59:59.
inline constexpr std::int32_t kMaxZoneOffsetSeconds = 57'599;

class TimeZone {
 public:
  struct Rep;  // defined where the date library is included

  // UTC as the zero fixed offset.
  static TimeZone utc();
  // The named zone whose name matches `name` ignoring ASCII letter case, or
  // none (also when the database cannot be read).
  static std::optional<TimeZone> lookup(std::string_view name);

  bool is_fixed() const noexcept;
  // The fixed offset (seconds east of UTC); 0 for a named zone.
  std::int32_t fixed_offset() const noexcept;
  // The database name of a named zone, the "+HH:MM[:SS]" text of a fixed offset.
  std::string name() const;

  // UTC offset in seconds east at an instant (seconds since the epoch).
  std::int32_t offset_at(std::int64_t unix_seconds, std::uint32_t nanos = 0) const;

  // What is in force at an instant: the offset, whether it is a
  // daylight-saving offset, and the abbreviation (the offset text for a
  // fixed offset).
  struct State {
    std::int32_t offset = 0;  // seconds east of UTC
    bool is_dst = false;
    std::string abbrev;
  };
  State state_at(std::int64_t unix_seconds) const;
  // The UTC offset that places a civil time (seconds since 1970-01-01T00:00
  // local) on the time line by the "compatible" rule: a time skipped by a
  // forward transition takes the offset in force before it (so it moves forward
  // by the gap), a time repeated by a backward transition takes the earlier
  // instant. Fails when the library cannot place it.
  Result<std::int64_t, SqlError> offset_for_local(std::int64_t local_seconds) const;
  // Whether the zone has the UTC offset `offset_seconds` at that civil time
  // (either offset of a repeated time; none inside a skipped one).
  bool has_offset_at_local(std::int64_t local_seconds, std::int64_t offset_seconds) const;
  // The UTC offset of a civil time by the "later" rule: a skipped time takes
  // the offset in force before the forward transition, a repeated time the
  // offset in force after the backward one. 0 when the library cannot place it.
  std::int32_t offset_at_local_later(std::int64_t local_seconds) const;
  // The offset of the period whose abbreviation is `abbrev` (ASCII case
  // ignored): the newest such period beginning at or before the instant, else
  // the oldest one after it; none when the zone never uses the abbreviation
  // (a fixed offset never does). The walk over the zone's periods is bounded.
  std::optional<std::int32_t> abbreviation_offset(std::int64_t unix_seconds, std::string_view abbrev) const;

  explicit TimeZone(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}

 private:
  std::shared_ptr<const Rep> rep_;
};

// The names of the zones of the process-wide database, in the order it lists
// them; empty when the database cannot be read.
const std::vector<std::string>& zone_database_names();

// Reads a zone specification: a database name, "Z", "UTC", or an ISO-8601
// offset (+HH, +HHMM, +HH:MM, +HH:MM:SS); InvalidTimezone otherwise.
Result<TimeZone, SqlError> parse_time_zone(std::string_view text);

// A fixed offset of at most 15:59:59 in magnitude; InvalidTimezone otherwise.
Result<TimeZone, SqlError> offset_from_seconds(std::int32_t seconds);

// "+05:30", "-16:00:30", "+100:00": the sign, hours as at least two digits,
// minutes, and seconds when not 0.
std::string format_utc_offset(std::int64_t seconds);

// A failure of the date/time library as InvalidValue: its message, then each
// underlying cause, joined by ": ".
SqlError datetime_error_to_sql(std::string_view message, std::span<const std::string> causes = {});

}  // namespace orvanta::sql
