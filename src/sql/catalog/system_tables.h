// System tables: read-only virtual tables computed from the catalog each time
// a statement reads them (information_schema.*, pg_matviews, the time-zone
// tables and orvanta_triggers_status). They own no tree and store nothing.
//
// Layer: sql/catalog. Each catalog holds a registry from the lower-cased table
// name to its entry; the table objects are stateless and shared between the
// registries of refreshed and copied catalogs. A name in FROM reaches a system
// table only when no CTE, table or view of that name exists, by exact bytes
// after lower-casing ("timezone_names" and "timezone_abbrevs" stand for their
// pg_ forms).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::catalog {

class Catalog;

// The rows of one read: the column names and one value per column per row.
struct SystemTableRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

class SystemTable {
 public:
  virtual ~SystemTable() = default;
  // The fixed name, qualifier and dot included ("information_schema.tables").
  virtual std::string_view name() const = 0;
  // The complete row set for `catalog`; the only failure is the cancellation
  // error when `cancel` is tripped. Never changes the catalog.
  virtual Result<SystemTableRows, SqlError> rows(const Catalog& catalog,
                                                 const CancelTokenRef& cancel) const = 0;
};

struct SystemTableEntry {
  std::shared_ptr<const SystemTable> table;
  std::span<const std::string_view> columns;  // equal to the columns `rows` returns
};

// Transparent hash over name bytes, for lookups by string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using SystemTableMap = std::unordered_map<std::string, SystemTableEntry, NameHash, std::equal_to<>>;

// Creates the nine system tables and enters them under their lower-cased
// names, replacing entries of the same name.
void register_system_tables(SystemTableMap& registry);

// The registry entry a FROM name reaches, or none when a table or view of
// that name hides it. `lowered` is already ASCII-lower-cased.
const SystemTableEntry* resolve_relation_name(std::string_view lowered, const Catalog& catalog);

}  // namespace orvanta::sql::catalog
