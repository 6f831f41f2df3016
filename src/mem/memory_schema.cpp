/*
 * Creates the memory tables and judges whether an existing database can be used.
 * prepare_memory_tables writes: it runs the script, then looks at the columns of memory_regions,
 * then goes through the atom tables, and a failure at one step keeps the later ones from running.
 * check_maintenance_schema only reads the schema, so it reports absent tables as an error where
 * the other would create them. Both open their own connection on the given core and keep no state
 * between calls.
 */
#include "mem/memory_schema.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/database_core.h"
#include "mem/atoms/atom_tables.h"
#include "mem/sealed/segment_binding.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

namespace {

// Each statement tolerates having run before: existing tables and indexes are left alone, and ON
// CONFLICT DO NOTHING keeps the two counters, so a next_atom_id that has reached 57 is not set
// back to 1, which would hand out used ids again. The unique index on atom_id allows an atom at
// most one idempotency row.
constexpr std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_regions (id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT "
    "NULL,embedding_dim INTEGER NOT NULL,embedding_metric TEXT NOT NULL,model_id TEXT NOT "
    "NULL,encrypted INTEGER NOT NULL DEFAULT 0,rsk_slot INTEGER,rsk_gen INTEGER,created_at "
    "TIMESTAMP NOT NULL,metadata JSONB);\n"
    "CREATE TABLE IF NOT EXISTS memory_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT "
    "NULL,kind TEXT NOT NULL,weight REAL DEFAULT 1.0,evidence_ref JSONB,PRIMARY KEY (src_id, "
    "dst_id, kind));\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_policies (region_id INTEGER NOT NULL,src_id "
    "INTEGER PRIMARY KEY,neighbors INTEGER NOT NULL,max_distance REAL NOT NULL,kinds JSONB NOT "
    "NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_edges (src_id INTEGER NOT NULL,dst_id INTEGER "
    "NOT NULL,PRIMARY KEY (src_id, dst_id));\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_policies_region ON memory_similarity_policies "
    "(region_id, src_id);\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_edges_dst ON memory_similarity_edges "
    "(dst_id);\n"
    "CREATE TABLE IF NOT EXISTS memory_idempotency (region_id INTEGER NOT NULL,kind TEXT NOT "
    "NULL,key_mac TEXT NOT NULL,request_mac TEXT NOT NULL,atom_id INTEGER NOT NULL,PRIMARY KEY "
    "(region_id, kind, key_mac));\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS memory_idempotency_atom ON memory_idempotency "
    "(atom_id);\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO "
    "NOTHING;\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_atom_id', 1) ON CONFLICT (key) DO "
    "NOTHING;";

constexpr std::string_view kIncompatibleSchema =
    "incompatible memory schema (pre-region-erasure): recreate the database or export and "
    "reimport its memories";

// The memory_regions columns the maintenance reads, in the order they are
// checked.
constexpr std::string_view kMaintenanceColumns[] = {
    "id", "name", "embedding_dim", "embedding_metric", "model_id",
    "encrypted", "rsk_slot", "rsk_gen", "metadata"};

}  // namespace

std::string_view memory_schema_script() noexcept { return kSchemaScript; }

Result<void, MemoryError> prepare_memory_tables(const std::shared_ptr<DatabaseCore>& core) {
  sql::session::Connection connection = ORV_TRY(open_connection(core));
  sql::session::ScriptOutcome script = connection.execute_script(kSchemaScript);
  if (script.error) return std::unexpected(MemoryError(std::move(*script.error)));

  // Has to follow the script: IF NOT EXISTS goes by name only, so a memory_regions with an older
  // column set passes through the script unchanged. The `encrypted` column is the mark of a usable
  // table; a table that cannot be found is refused with the same message.
  const std::optional<sql::TableSchema> regions = connection.table_schema("memory_regions");
  const bool compatible = regions && std::any_of(regions->columns.begin(), regions->columns.end(),
                                                 [](const sql::TableColumn& column) {
                                                   return column.name == "encrypted";
                                                 });
  if (!compatible) return std::unexpected(invalid(std::string(kIncompatibleSchema)));

  for (const std::string& table : connection.tables()) {
    if (parse_atom_table_name(table)) ORV_TRY(ensure_atom_cursor_index(connection, table));
  }
  return {};
}

Result<void, MemoryError> check_maintenance_schema(const std::shared_ptr<DatabaseCore>& core) {
  // Taken once, so both polls below look at the same token.
  const CancelTokenRef cancel = core->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  sql::session::Connection connection = ORV_TRY(open_connection(core));
  const std::optional<sql::TableSchema> regions = connection.table_schema("memory_regions");
  if (!regions) return std::unexpected(invalid("memory schema is not present"));
  // Array order decides which column is named: a table lacking both rsk_slot and rsk_gen is
  // reported for rsk_slot. A missing created_at is not reported, since it is not in the list.
  for (std::string_view required : kMaintenanceColumns) {
    const bool present = std::any_of(
        regions->columns.begin(), regions->columns.end(),
        [&](const sql::TableColumn& column) { return column.name == required; });
    if (!present)
      return std::unexpected(invalid(
          fmt::format("incompatible memory schema: memory_regions lacks '{}'", required)));
  }
  // Reached only when every listed column is present; a token tripped while the schema was being
  // read then turns success into the interrupted error.
  return check_cancel(cancel);
}

}  // namespace orvanta::mem
