// pg_timezone_names and pg_timezone_abbrevs: the zones of the time-zone
// database at the current wall-clock instant (read once per read; not the
// statement clock), recomputed on every read.
#include <chrono>
#include <unordered_set>

#include "sql/catalog/system_table_rows.h"
#include "sql/datetime/time_zone.h"

namespace orvanta::sql::catalog::system_rows {
namespace {

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Value offset_interval(std::int32_t seconds) { return Value::interval(0, 0, std::int64_t{seconds} * 1'000'000); }

// Walks the zone names, polling every 64 names; `row` sees each loadable
// zone's state and adds what it wants.
template <class AddRow>
Result<SystemTableRows, SqlError> walk_zones(std::span<const std::string_view> columns,
                                             const CancelTokenRef& cancel, AddRow add_row) {
  if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
  SystemTableRows out = empty_rows(columns);
  const std::int64_t now = now_unix_seconds();
  StepPoll poll(cancel);
  for (const std::string& name : zone_database_names()) {
    if (!poll.step()) return std::unexpected(cancelled_error());
    const std::optional<TimeZone> zone = TimeZone::lookup(name);
    if (!zone) continue;  // listed but not loadable: passed over
    add_row(out, name, zone->state_at(now));
  }
  if (poll.cancelled()) return std::unexpected(cancelled_error());
  return out;
}

class TimezoneNames final : public SystemTable {
 public:
  std::string_view name() const override { return "pg_timezone_names"; }
  Result<SystemTableRows, SqlError> rows(const Catalog&, const CancelTokenRef& cancel) const override {
    return walk_zones(kTzNames, cancel, [](SystemTableRows& out, const std::string& name, const TimeZone::State& st) {
      out.rows.push_back({text(name), offset_interval(st.offset), Value::boolean(st.is_dst)});
    });
  }
};

class TimezoneAbbrevs final : public SystemTable {
 public:
  std::string_view name() const override { return "pg_timezone_abbrevs"; }
  Result<SystemTableRows, SqlError> rows(const Catalog&, const CancelTokenRef& cancel) const override {
    std::unordered_set<std::string> seen;
    return walk_zones(kTzAbbrevs, cancel, [&seen](SystemTableRows& out, const std::string&, const TimeZone::State& st) {
      // The first zone in list order that uses an abbreviation gives its row.
      if (!seen.insert(st.abbrev).second) return;
      out.rows.push_back({text(st.abbrev), offset_interval(st.offset), Value::boolean(st.is_dst)});
    });
  }
};

}  // namespace

std::shared_ptr<const SystemTable> make_timezone_names() { return std::make_shared<const TimezoneNames>(); }
std::shared_ptr<const SystemTable> make_timezone_abbrevs() { return std::make_shared<const TimezoneAbbrevs>(); }

}  // namespace orvanta::sql::catalog::system_rows
