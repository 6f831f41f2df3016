// The system-table registry. The row builders of the individual tables come
// with their tables; until one is present its table answers with an
// "unsupported" error rather than an empty (wrong) row set.
#include "sql/catalog/system_tables.h"

#include <fmt/format.h>

#include <array>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"

namespace orvanta::sql::catalog {

namespace {

using Columns = std::span<const std::string_view>;

constexpr std::string_view kTzNames[] = {"name", "utc_offset", "is_dst"};
constexpr std::string_view kTzAbbrevs[] = {"abbrev", "utc_offset", "is_dst"};
constexpr std::string_view kTables[] = {"table_catalog", "table_schema", "table_name", "table_type"};
constexpr std::string_view kColumns[] = {"table_catalog", "table_schema",     "table_name",
                                         "column_name",   "ordinal_position", "column_default",
                                         "is_nullable",   "data_type"};
constexpr std::string_view kKeyColumnUsage[] = {
    "constraint_catalog", "constraint_schema", "constraint_name",       "table_catalog",
    "table_schema",       "table_name",        "column_name",           "ordinal_position",
    "referenced_table_name", "referenced_column_name"};
constexpr std::string_view kTableConstraints[] = {"constraint_catalog", "constraint_schema",
                                                  "constraint_name",    "table_catalog",
                                                  "table_schema",       "table_name",
                                                  "constraint_type"};
constexpr std::string_view kTriggers[] = {
    "trigger_catalog",       "trigger_schema",        "trigger_name",
    "event_manipulation",    "event_object_catalog",  "event_object_schema",
    "event_object_table",    "action_order",          "action_condition",
    "action_statement",      "action_orientation",    "action_timing",
    "action_reference_old_table", "action_reference_new_table", "action_reference_old_row",
    "action_reference_new_row",   "created"};
constexpr std::string_view kTriggerStatus[] = {"trigger_name", "table_name", "enabled"};
constexpr std::string_view kMatviews[] = {"schemaname", "matviewname", "matviewowner", "tablespace",
                                          "hasindexes", "ispopulated", "definition"};

// A table whose row builder has not arrived yet.
class PendingSystemTable final : public SystemTable {
 public:
  explicit PendingSystemTable(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  Result<SystemTableRows, SqlError> rows(const Catalog&, const CancelTokenRef& cancel) const override {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    return std::unexpected(SqlError::Unsupported{fmt::format("system table '{}'", name_)});
  }

 private:
  std::string_view name_;
};

struct Definition {
  std::string_view name;
  Columns columns;
};

constexpr std::array<Definition, 9> kDefinitions = {{
    {"pg_timezone_names", kTzNames},
    {"pg_timezone_abbrevs", kTzAbbrevs},
    {"information_schema.tables", kTables},
    {"information_schema.columns", kColumns},
    {"information_schema.key_column_usage", kKeyColumnUsage},
    {"information_schema.table_constraints", kTableConstraints},
    {"information_schema.triggers", kTriggers},
    {"orvanta_triggers_status", kTriggerStatus},
    {"pg_matviews", kMatviews},
}};

}  // namespace

void register_system_tables(SystemTableMap& registry) {
  for (const Definition& d : kDefinitions) {
    auto table = std::make_shared<const PendingSystemTable>(d.name);
    const std::string key = ascii_lowercase(table->name()).to_string();
    registry.insert_or_assign(key, SystemTableEntry{std::move(table), d.columns});
  }
}

const SystemTableEntry* resolve_relation_name(std::string_view lowered, const Catalog& catalog) {
  if (catalog.lookup_table(lowered) != nullptr || catalog.lookup_view(lowered) != nullptr) {
    return nullptr;
  }
  if (lowered == "timezone_names") lowered = "pg_timezone_names";
  if (lowered == "timezone_abbrevs") lowered = "pg_timezone_abbrevs";
  return catalog.lookup_system_table(lowered);
}

}  // namespace orvanta::sql::catalog
