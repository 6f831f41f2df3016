// information_schema.triggers (one row per trigger and event),
// orvanta_triggers_status (one row per trigger with its enabled flag) and
// pg_matviews (one row per materialized view).
#include <map>
#include <tuple>

#include "sql/catalog/catalog.h"
#include "sql/catalog/system_table_rows.h"

namespace orvanta::sql::catalog::system_rows {
namespace {

// The one owner every materialized view shows.
constexpr std::string_view kOwnerName = "orvanta";

// Every trigger ordered by (table name, trigger name), bytes; false when the
// sort was cancelled.
bool sorted_triggers(const Catalog& catalog, const CancelTokenRef& cancel, std::vector<const TriggerDef*>& out) {
  // Collects pointers into the catalog's lists rather than copies, so the result is usable only
  // while those lists stay unchanged.
  for (const auto& [table, list] : catalog.table_triggers()) {
    for (const TriggerDef& def : list) out.push_back(&def);
  }
  return sort_refs(out,
                   [](const TriggerDef* a, const TriggerDef* b) {
                     // The trigger name decides only within one table: ("a", "z") sorts before
                     // ("b", "a"). Triggers relies on this order, because its action order numbers
                     // count up as triggers are visited.
                     if (a->table_name != b->table_name) return bytes_less(a->table_name, b->table_name);
                     return bytes_less(a->name, b->name);
                   },
                   cancel);
}

// The results are string literals, so they can be kept as views in the counter keys of Triggers. A
// value outside the three enumerators leaves the switch and reads as INSERT.
std::string_view event_name(TriggerEvent::Kind k) {
  switch (k) {
    case TriggerEvent::Kind::Insert: return "INSERT";
    case TriggerEvent::Kind::Delete: return "DELETE";
    case TriggerEvent::Kind::Update: return "UPDATE";
  }
  return "INSERT";
}

// Works like event_name: literals only, and a value outside the enumerators reads as BEFORE.
std::string_view timing_name(TriggerTiming t) {
  switch (t) {
    case TriggerTiming::Before: return "BEFORE";
    case TriggerTiming::After: return "AFTER";
    case TriggerTiming::InsteadOf: return "INSTEAD OF";
  }
  return "BEFORE";
}

// Gives the OLD TABLE alias when `old_table` is true and the NEW TABLE alias otherwise. A trigger
// without transition tables gives a default Value for both; the test must come first because the
// optional is dereferenced after it.
Value transition_alias(const TriggerDef& def, bool old_table) {
  if (!def.transition_tables) return Value();
  return optional_text(old_table ? def.transition_tables->old_table_alias : def.transition_tables->new_table_alias);
}

// Expands each trigger into one row per event, so a trigger on INSERT and UPDATE gives two rows
// that can differ only in the event and the action order. A trigger with an empty event list gives
// no row, and disabled triggers are listed like enabled ones.
class Triggers final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.triggers"; }
  Result<SystemTableRows, SqlError> rows(const Catalog& catalog, const CancelTokenRef& cancel) const override {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    SystemTableRows out = empty_rows(kTriggers);
    std::vector<const TriggerDef*> triggers;
    if (!sorted_triggers(catalog, cancel, triggers)) return std::unexpected(cancelled_error());
    // Action order: a running count per (table, event, timing, orientation),
    // table names compared exactly.
    std::map<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>, std::int64_t>
        counters;
    StepPoll poll(cancel);
    for (const TriggerDef* def : triggers) {
      const std::string_view timing = timing_name(def->timing);
      const std::string_view orientation = def->granularity == TriggerGranularity::Row ? "ROW" : "STATEMENT";
      for (const TriggerEvent& event : def->events) {
        // The poll counts rows rather than triggers, since one trigger can add several.
        if (!poll.step()) return std::unexpected(cancelled_error());
        const std::string_view manipulation = event_name(event.kind);
        // A new key starts at zero, so the first trigger of a group gets 1. If row-level BEFORE
        // triggers "a" (INSERT) and "b" (INSERT, UPDATE) sit on one table, "a" gets 1, "b" gets 2
        // for INSERT and 1 for UPDATE. The key's views point into the definitions and into
        // literals, both of which outlive the map.
        const std::int64_t order = ++counters[{def->table_name, manipulation, timing, orientation}];
        // Cells are matched to the columns of kTriggers by position, so a change to either list
        // must be made in both.
        out.rows.push_back({text(kCatalogName), text(kSchemaName), text(def->name), text(manipulation),
                            text(kCatalogName), text(kSchemaName), text(def->table_name), Value::integer(order),
                            optional_text(def->when_sql), text(def->body_sql), text(orientation), text(timing),
                            transition_alias(*def, true), transition_alias(*def, false), Value(), Value(),
                            Value::timestamp(def->created)});
      }
    }
    // Catches a cancel that arrived after the last poll inside the loop, so a cancelled read
    // returns an error instead of rows.
    if (poll.cancelled()) return std::unexpected(cancelled_error());
    return out;
  }
};

// Ignores the event list, so a trigger has exactly one row here however many events it fires on,
// and even if it has none.
class TriggersStatus final : public SystemTable {
 public:
  std::string_view name() const override { return "orvanta_triggers_status"; }
  Result<SystemTableRows, SqlError> rows(const Catalog& catalog, const CancelTokenRef& cancel) const override {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    SystemTableRows out = empty_rows(kTriggerStatus);
    std::vector<const TriggerDef*> triggers;
    if (!sorted_triggers(catalog, cancel, triggers)) return std::unexpected(cancelled_error());
    StepPoll poll(cancel);
    for (const TriggerDef* def : triggers) {
      if (!poll.step()) return std::unexpected(cancelled_error());
      out.rows.push_back({text(def->name), text(def->table_name), Value::boolean(def->enabled)});
    }
    if (poll.cancelled()) return std::unexpected(cancelled_error());
    return out;
  }
};

// Sorts pointers to the definitions by name bytes, then looks up each view's backing table to
// learn whether it has indexes.
class Matviews final : public SystemTable {
 public:
  std::string_view name() const override { return "pg_matviews"; }
  Result<SystemTableRows, SqlError> rows(const Catalog& catalog, const CancelTokenRef& cancel) const override {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    SystemTableRows out = empty_rows(kMatviews);
    std::vector<const MatviewDef*> views;
    views.reserve(catalog.materialized_views().size());
    // The pointers refer to the map's own entries, so the catalog must not change during the read.
    for (const auto& [key, def] : catalog.materialized_views()) views.push_back(&def);
    if (!sort_refs(views, [](const MatviewDef* a, const MatviewDef* b) { return bytes_less(a->name, b->name); },
                   cancel)) {
      return std::unexpected(cancelled_error());
    }
    StepPoll poll(cancel);
    for (const MatviewDef* def : views) {
      if (!poll.step()) return std::unexpected(cancelled_error());
      const TableSchema* backing = catalog.lookup_table(def->backing_table);
      // A backing table that cannot be found counts as having no indexes; the view is still
      // listed.
      const bool has_indexes = backing != nullptr && !backing->indexes.empty();
      out.rows.push_back({text(kSchemaName), text(def->name), text(kOwnerName), Value(),
                          Value::boolean(has_indexes), Value::boolean(def->populated), text(def->select_sql)});
    }
    if (poll.cancelled()) return std::unexpected(cancelled_error());
    return out;
  }
};

}  // namespace

// The table classes are local to this translation unit, so other code obtains them through these
// factories. The objects have no fields: everything a read needs is local to its rows() call.
std::shared_ptr<const SystemTable> make_information_schema_triggers() { return std::make_shared<const Triggers>(); }
std::shared_ptr<const SystemTable> make_triggers_status() { return std::make_shared<const TriggersStatus>(); }
std::shared_ptr<const SystemTable> make_pg_matviews() { return std::make_shared<const Matviews>(); }

}  // namespace orvanta::sql::catalog::system_rows
