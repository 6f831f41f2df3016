// Shared steps of the system-table row builders and the factories of the
// individual tables (the registry in system_tables.cpp creates them).
//
// Layer: sql/catalog, internal. Every builder checks the token first, gathers
// references to catalog records, orders them with the cancellable stable sort,
// walks them polling the token every 64 steps, and polls once more at the end;
// a tripped token drops everything built and yields the cancellation error.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/stable_sort.h"
#include "sql/catalog/system_tables.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::catalog::system_rows {

// The one catalog and the one schema every catalog / schema column shows.
inline constexpr std::string_view kCatalogName = "orvanta";
inline constexpr std::string_view kSchemaName = "public";

// Steps of a walk between two polls of the token.
inline constexpr std::size_t kPollSteps = 64;

// Counts walk steps and polls the token at every step whose count is a
// multiple of kPollSteps (the first one included).
class StepPoll {
 public:
  explicit StepPoll(const CancelTokenRef& cancel) : cancel_(cancel) {}
  // False when the token was found tripped at this step.
  bool step() {
    const bool poll = count_++ % kPollSteps == 0;
    return !(poll && cancel_requested(cancel_));
  }
  bool cancelled() const { return cancel_requested(cancel_); }

 private:
  const CancelTokenRef& cancel_;
  std::size_t count_ = 0;
};

// Byte order of two texts: the shorter first when one is a prefix of the other.
inline bool bytes_less(std::string_view a, std::string_view b) { return a < b; }

// Stable sort of references by `less`, polling the token every 256
// comparisons; false when it was found tripped.
template <class T, class Less>
bool sort_refs(std::vector<const T*>& items, Less less, const CancelTokenRef& cancel) {
  if (cancel_requested(cancel)) return false;
  return stable_sort_cancellable(items, less, [&cancel] { return cancel_requested(cancel); });
}

// Column lists, in column order.
inline constexpr std::string_view kTzNames[] = {"name", "utc_offset", "is_dst"};
inline constexpr std::string_view kTzAbbrevs[] = {"abbrev", "utc_offset", "is_dst"};
inline constexpr std::string_view kTables[] = {"table_catalog", "table_schema", "table_name", "table_type"};
inline constexpr std::string_view kColumns[] = {"table_catalog", "table_schema",     "table_name",
                                         "column_name",   "ordinal_position", "column_default",
                                         "is_nullable",   "data_type"};
inline constexpr std::string_view kKeyColumnUsage[] = {
    "constraint_catalog", "constraint_schema", "constraint_name",       "table_catalog",
    "table_schema",       "table_name",        "column_name",           "ordinal_position",
    "referenced_table_name", "referenced_column_name"};
inline constexpr std::string_view kTableConstraints[] = {"constraint_catalog", "constraint_schema",
                                                  "constraint_name",    "table_catalog",
                                                  "table_schema",       "table_name",
                                                  "constraint_type"};
inline constexpr std::string_view kTriggers[] = {
    "trigger_catalog",       "trigger_schema",        "trigger_name",
    "event_manipulation",    "event_object_catalog",  "event_object_schema",
    "event_object_table",    "action_order",          "action_condition",
    "action_statement",      "action_orientation",    "action_timing",
    "action_reference_old_table", "action_reference_new_table", "action_reference_old_row",
    "action_reference_new_row",   "created"};
inline constexpr std::string_view kTriggerStatus[] = {"trigger_name", "table_name", "enabled"};
inline constexpr std::string_view kMatviews[] = {"schemaname", "matviewname", "matviewowner", "tablespace",
                                          "hasindexes", "ispopulated", "definition"};

// Every table of the catalog's table map (unordered), and the byte order of
// their names.
std::vector<const TableSchema*> all_tables(const Catalog& catalog);
bool by_table_name(const TableSchema* a, const TableSchema* b);

// A result with the given column names and no rows yet.
SystemTableRows empty_rows(std::span<const std::string_view> columns);

inline Value text(std::string_view s) { return Value::text(s); }
inline Value optional_text(const std::optional<std::string>& s) { return s ? Value::text(*s) : Value(); }

std::shared_ptr<const SystemTable> make_timezone_names();
std::shared_ptr<const SystemTable> make_timezone_abbrevs();
std::shared_ptr<const SystemTable> make_information_schema_tables();
std::shared_ptr<const SystemTable> make_information_schema_columns();
std::shared_ptr<const SystemTable> make_key_column_usage();
std::shared_ptr<const SystemTable> make_table_constraints();
std::shared_ptr<const SystemTable> make_information_schema_triggers();
std::shared_ptr<const SystemTable> make_triggers_status();
std::shared_ptr<const SystemTable> make_pg_matviews();

}  // namespace orvanta::sql::catalog::system_rows
