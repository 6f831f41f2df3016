// Zones through Howard Hinnant's date library over the system zoneinfo.
#include "sql/datetime/time_zone.h"

#include <date/tz.h>
#include <fmt/core.h>

#include <chrono>
#include <stdexcept>
#include <unordered_map>

#include "common/never_destroyed.h"
#include "sql/value/value_cast.h"

namespace orvanta::sql {

// Resolves zone names and offset texts to TimeZone handles and answers which UTC offset applies at
// an instant or a local time. parse_time_zone tries the name index first and then the offset
// forms; either way the result wraps a shared, immutable Rep. A null zone pointer in it marks a
// fixed offset, which the query methods answer without the date library. For named zones they ask
// the library and catch its exceptions, and only offset_for_local reports such a failure as an
// error. The raw zone pointers refer to entries of the library's database, which must outlive the
// handles.
struct TimeZone::Rep {
  const date::time_zone* zone = nullptr;  // null for a fixed offset
  std::int32_t offset = 0;                // seconds east, fixed offsets only
};

namespace {

std::string zone_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lower-cased zone name -> zone of the process-wide database. Built once;
// read without locks afterwards.
class ZoneIndex {
 public:
  static const ZoneIndex& instance() {
    // Initialization of a function-local static is thread-safe, so concurrent first callers wait
    // for one finished index.
    static const ZoneIndex& index = *new ZoneIndex();  // never destroyed: engine threads may outlast exit()
    return index;
  }
  // The shared handle of the zone named `name` in any letter case, or null.
  std::shared_ptr<const TimeZone::Rep> find(std::string_view name) const {
    const auto it = zones_.find(zone_ascii_lower(name));
    return it == zones_.end() ? nullptr : it->second;
  }

 private:
  ZoneIndex() {
    try {
      for (const date::time_zone& z : date::get_tzdb().zones) {
        // "localtime" is the machine's own setting, a file outside the
        // database, not a zone name.
        if (z.name() == "localtime") continue;
        // emplace keeps the existing entry if two names differ only in letter case. Each Rep is
        // allocated once here and shared by the handles that lookup returns.
        zones_.emplace(zone_ascii_lower(z.name()), std::make_shared<const TimeZone::Rep>(TimeZone::Rep{&z, 0}));
      }
    } catch (const std::exception&) {
      // An unreadable database leaves the index empty: every name is unknown.
      zones_.clear();
    }
  }
  std::unordered_map<std::string, std::shared_ptr<const TimeZone::Rep>> zones_;
};

// Keeps the database's own spelling, unlike the lower-cased index keys. A failure midway drops the
// names gathered so far, so the list is never partial.
std::vector<std::string> list_zone_names() {
  std::vector<std::string> names;
  try {
    for (const date::time_zone& z : date::get_tzdb().zones) {
      if (z.name() != "localtime") names.emplace_back(z.name());
    }
  } catch (const std::exception&) {
    names.clear();
  }
  return names;
}

SqlError bad_zone(std::string text) { return SqlError::InvalidTimezone{std::move(text)}; }

bool zone_all_digits(std::string_view s) {
  // An empty part is not a number; this is what refuses "+:30" and "+05:".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whole decimal number of ASCII digits within [0, max]; none otherwise.
std::optional<int> small_number(std::string_view s, int max) {
  // The length limit keeps v at 9999 or less, so the loop cannot overflow. Leading zeros count
  // toward the four digits.
  if (!zone_all_digits(s) || s.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v > max) return std::nullopt;
  return v;
}

// The ISO-8601 offset forms after a sign: H:M, H:M:S, HH, HHMM.
std::optional<std::int32_t> iso_offset(std::string_view t) {
  // t must not be empty and must start with a sign; parse_time_zone checks both before calling.
  const int sign = t.front() == '-' ? -1 : 1;
  const std::string_view r = t.substr(1);
  std::string_view parts[3];
  std::size_t count = 0;
  if (r.find(':') != std::string_view::npos) {
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = r.find(':', start);
      // Tested before the store, so a fourth part, as in "+1:2:3:4", is refused instead of written
      // past the array.
      if (count == 3) return std::nullopt;
      parts[count++] = r.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (count < 2) return std::nullopt;
  } else if (t.size() == 3) {
    // The length of t includes the sign, so three characters are "+HH". Minutes are filled in as
    // "0" to share the checks below.
    parts[0] = r.substr(0, 2);
    parts[1] = "0";
    count = 2;
  } else if (t.size() == 5) {
    // "+0530" splits into "05" and "30", which gives 19800 seconds.
    parts[0] = r.substr(0, 2);
    parts[1] = r.substr(2, 2);
    count = 2;
  } else {
    return std::nullopt;
  }
  // This only checks clock ranges. "+18:00" passes as 64800 and is refused later by
  // offset_from_seconds, which holds the tighter limit.
  const auto h = small_number(parts[0], 23);
  const auto m = small_number(parts[1], 59);
  const auto s = count == 3 ? small_number(parts[2], 59) : std::optional<int>(0);
  if (!h || !m || !s) return std::nullopt;
  // The sign covers the whole sum: "-05:30" is -(18000 + 1800) = -19800.
  return sign * (*h * 3600 + *m * 60 + *s);
}

}  // namespace

TimeZone TimeZone::utc() {
  // A default Rep has no zone and offset 0, which is UTC. All callers share this one.
  static const NeverDestroyed<std::shared_ptr<const Rep>> rep(std::make_shared<const Rep>());
  return TimeZone(*rep);
}

std::optional<TimeZone> TimeZone::lookup(std::string_view name) {
  auto rep = ZoneIndex::instance().find(name);
  if (rep == nullptr) return std::nullopt;
  return TimeZone(std::move(rep));
}

bool TimeZone::is_fixed() const noexcept { return rep_->zone == nullptr; }
std::int32_t TimeZone::fixed_offset() const noexcept { return rep_->offset; }

std::string TimeZone::name() const {
  // Returns the database spelling, so a zone looked up as "europe/paris" is named "Europe/Paris".
  if (rep_->zone != nullptr) return std::string(rep_->zone->name());
  return format_utc_offset(rep_->offset);
}

std::int32_t TimeZone::offset_at(std::int64_t unix_seconds, std::uint32_t) const {
  if (rep_->zone == nullptr) return rep_->offset;
  try {
    const date::sys_seconds at{std::chrono::seconds{unix_seconds}};
    return static_cast<std::int32_t>(rep_->zone->get_info(at).offset.count());
  } catch (const std::exception&) {
    return 0;  // zone data vanished after the index was built: read as UTC
  }
}

TimeZone::State TimeZone::state_at(std::int64_t unix_seconds) const {
  if (rep_->zone == nullptr) return State{rep_->offset, false, format_utc_offset(rep_->offset)};
  try {
    const date::sys_info info = rep_->zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    // Only whether the saving is zero matters here; its size is already part of the offset.
    return State{static_cast<std::int32_t>(info.offset.count()), info.save.count() != 0, info.abbrev};
  } catch (const std::exception&) {
    return State{0, false, "UTC"};  // zone data vanished after the index was built: read as UTC
  }
}

const std::vector<std::string>& zone_database_names() {
  static const NeverDestroyed<std::vector<std::string>> names(list_zone_names());
  return *names;
}

// Take a zone that moves from -05:00 to -04:00 at 02:00. The skipped 02:30 gets -18000, which is
// 07:30 UTC and displays as 03:30. When the zone moves back, the repeated 01:30 gets -14400, the
// earlier instant at 05:30 UTC.
Result<std::int64_t, SqlError> TimeZone::offset_for_local(std::int64_t local_seconds) const {
  if (rep_->zone == nullptr) return std::int64_t{rep_->offset};
  try {
    const date::local_seconds at{std::chrono::seconds{local_seconds}};
    const date::local_info li = rep_->zone->get_info(at);
    // unique: first; nonexistent: the offset before the gap; ambiguous: the
    // earlier instant, which is the one under the first (pre-transition) offset.
    return std::int64_t{li.first.offset.count()};
  } catch (const std::exception& e) {
    return std::unexpected(datetime_error_to_sql(e.what()));
  }
}

bool TimeZone::has_offset_at_local(std::int64_t local_seconds, std::int64_t offset_seconds) const {
  if (rep_->zone == nullptr) return offset_seconds == rep_->offset;
  try {
    const date::local_seconds at{std::chrono::seconds{local_seconds}};
    const date::local_info li = rep_->zone->get_info(at);
    switch (li.result) {
      case date::local_info::unique: return li.first.offset.count() == offset_seconds;
      case date::local_info::ambiguous:
        return li.first.offset.count() == offset_seconds || li.second.offset.count() == offset_seconds;
      // A skipped time matches no offset, not even the one that offset_for_local would return for
      // it.
      default: return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

std::int32_t TimeZone::offset_at_local_later(std::int64_t local_seconds) const {
  if (rep_->zone == nullptr) return rep_->offset;
  try {
    const date::local_info li = rep_->zone->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
    // Differs from offset_for_local in the repeated case: with a change from -04:00 to -05:00,
    // 01:30 takes -18000 and becomes 06:30 UTC. For a skipped time, first is again the offset
    // before the gap.
    const date::sys_info& in_force = li.result == date::local_info::ambiguous ? li.second : li.first;
    return static_cast<std::int32_t>(in_force.offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

// Finds the period containing the instant, walks back from it, then forward. For a summer instant
// in New York, "EST" does not match the current period but matches the one before it, giving
// -18000.
std::optional<std::int32_t> TimeZone::abbreviation_offset(std::int64_t unix_seconds, std::string_view abbrev) const {
  if (rep_->zone == nullptr) return std::nullopt;
  // Periods are walked one transition at a time; a zone has a few hundred at
  // most, and the library's open-ended last period is never left.
  constexpr int kMaxSteps = 4096;
  const std::string wanted = zone_ascii_lower(abbrev);
  auto matches = [&](const date::sys_info& info) { return zone_ascii_lower(info.abbrev) == wanted; };
  date::sys_info at;
  try {
    at = rep_->zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
  } catch (const std::exception&) {
    return std::nullopt;  // an instant the library cannot place
  }
  // Each walk stops where the library stops answering (the ends of its years).
  try {
    // A copy, because the forward walk below starts again from the same period.
    date::sys_info info = at;
    for (int i = 0; i < kMaxSteps; ++i) {
      if (matches(info)) return static_cast<std::int32_t>(info.offset.count());
      if (info.begin == date::sys_seconds::min()) break;
      // One second before the start of a period lies in the preceding one.
      const date::sys_info earlier = rep_->zone->get_info(info.begin - std::chrono::seconds{1});
      // Stops when the library returns no earlier period, so the walk cannot circle in place.
      if (earlier.begin >= info.begin) break;
      info = earlier;
    }
  } catch (const std::exception&) {
  }
  try {
    date::sys_info info = at;
    for (int i = 0; i < kMaxSteps && info.end != date::sys_seconds::max(); ++i) {
      // The end of a period is exclusive, so it is already the first second of the next one. The
      // starting period needs no test here, since the backward walk checked it first.
      const date::sys_info later = rep_->zone->get_info(info.end);
      if (later.begin <= info.begin) break;
      if (matches(later)) return static_cast<std::int32_t>(later.offset.count());
      info = later;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string format_utc_offset(std::int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  // The magnitude is formed in unsigned arithmetic because negating the smallest 64-bit value
  // would overflow. For -19830 it is 19830, printed as "-05:30:30".
  const std::uint64_t mag = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds)
                                        : static_cast<std::uint64_t>(seconds);
  std::string out = fmt::format("{}{:02}:{:02}", sign, mag / 3600, mag / 60 % 60);
  if (mag % 60 != 0) out += fmt::format(":{:02}", mag % 60);
  return out;
}

Result<TimeZone, SqlError> offset_from_seconds(std::int32_t seconds) {
  // Both limits are inclusive: 57599 is accepted and 57600, which is 16:00, is refused.
  if (seconds > kMaxZoneOffsetSeconds || seconds < -kMaxZoneOffsetSeconds) {
    return std::unexpected(bad_zone(fmt::format(
        "UTC offset {} is outside PostgreSQL's -15:59:59..+15:59:59 range", format_utc_offset(seconds))));
  }
  // Zero reuses the shared UTC Rep; other offsets get a Rep of their own.
  if (seconds == 0) return TimeZone::utc();
  return TimeZone(std::make_shared<const TimeZone::Rep>(TimeZone::Rep{nullptr, seconds}));
}

Result<TimeZone, SqlError> parse_time_zone(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  // Database names win over the forms below, so "Etc/GMT+5" is found here as a zone.
  if (auto named = TimeZone::lookup(t)) return *named;
  const std::string lower = zone_ascii_lower(t);
  // Keeps UTC available even when the database could not be read and the index is empty.
  if (lower == "z" || lower == "utc") return TimeZone::utc();
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    if (const auto offset = iso_offset(t)) {
      auto tz = offset_from_seconds(*offset);
      // Puts the caller's text in front of the range message, which by itself shows only the
      // normalized offset.
      if (!tz) return std::unexpected(bad_zone(fmt::format("{}: {}", text, tz.error().message())));
      return tz;
    }
  }
  // In POSIX zone strings a plus sign means west of Greenwich, the reverse of ISO 8601, so these
  // forms are refused rather than read either way.
  if (lower.size() >= 4 && (lower.starts_with("utc+") || lower.starts_with("utc-") ||
                            lower.starts_with("gmt+") || lower.starts_with("gmt-"))) {
    return std::unexpected(bad_zone(fmt::format(
        "{}: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone", text)));
  }
  return std::unexpected(
      bad_zone(fmt::format("{}: not a recognized IANA name or ISO-8601 offset", text)));
}

// The message "a" with causes "b" and "c" becomes "a: b: c"; without causes it stays as it is.
SqlError datetime_error_to_sql(std::string_view message, std::span<const std::string> causes) {
  std::string text(message);
  for (const std::string& c : causes) {
    text += ": ";
    text += c;
  }
  return invalid_value(std::move(text));
}

}  // namespace orvanta::sql
