// The system-table registry and the rule by which a FROM name reaches it.
#include "sql/catalog/system_tables.h"

#include <array>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/system_table_rows.h"

namespace orvanta::sql::catalog {

namespace {

using namespace system_rows;

// `columns` only views the constant arrays of system_table_rows.h, which live as long as the
// program, so registry entries can copy the span without owning the names.
struct Definition {
  std::shared_ptr<const SystemTable> (*make)();
  std::span<const std::string_view> columns;
};

// Registration order; each entry's column list is the one its rows carry.
const std::array<Definition, 9> kDefinitions = {{
    {make_timezone_names, kTzNames},
    {make_timezone_abbrevs, kTzAbbrevs},
    {make_information_schema_tables, kTables},
    {make_information_schema_columns, kColumns},
    {make_key_column_usage, kKeyColumnUsage},
    {make_table_constraints, kTableConstraints},
    {make_information_schema_triggers, kTriggers},
    {make_triggers_status, kTriggerStatus},
    {make_pg_matviews, kMatviews},
}};

}  // namespace

namespace system_rows {

// Copies the names into strings the result owns, in the given order; a builder's row values must
// follow that same order.
SystemTableRows empty_rows(std::span<const std::string_view> columns) {
  SystemTableRows out;
  out.columns.reserve(columns.size());
  for (std::string_view c : columns) out.columns.emplace_back(c);
  return out;
}

}  // namespace system_rows

void register_system_tables(SystemTableMap& registry) {
  for (const Definition& d : kDefinitions) {
    std::shared_ptr<const SystemTable> table = d.make();
    // The key is taken before `table` is moved into the entry; afterwards the pointer would be
    // empty.
    const std::string key = ascii_lowercase(table->name()).to_string();
    registry.insert_or_assign(key, SystemTableEntry{std::move(table), d.columns});
  }
}

// Tables and views are looked up under the name as written, before the short forms are replaced. A
// user table "timezone_names" therefore hides the system table for that spelling, while
// "pg_timezone_names" still reaches it.
const SystemTableEntry* resolve_relation_name(std::string_view lowered, const Catalog& catalog) {
  if (catalog.lookup_table(lowered) != nullptr || catalog.lookup_view(lowered) != nullptr) {
    return nullptr;
  }
  if (lowered == "timezone_names") lowered = "pg_timezone_names";
  if (lowered == "timezone_abbrevs") lowered = "pg_timezone_abbrevs";
  return catalog.lookup_system_table(lowered);
}

}  // namespace orvanta::sql::catalog
