/*
 * Checks that the tables an erasure touches have the columns it needs, reads the atoms' key
 * bindings, and builds and runs the deletes. check_erasure_tables reports which similarity tables
 * exist, and its two flags match the policies_present and similarity_edges_present arguments;
 * passing true for an absent table would make its DELETE fail. The key bindings have to be read
 * before the deletes, which remove the rows that hold them.
 */
#include "mem/atoms/atom_delete.h"

#include <fmt/core.h>

#include <algorithm>
#include <initializer_list>

#include "mem/atoms/stored_columns.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;

namespace {

constexpr std::string_view kUnsafeErasure = "memory maintenance cannot safely erase atoms: ";

// Whether `table` exists, failing when it lacks some of `columns` (named in
// the order given, joined by ", ").
Result<bool, MemoryError> table_with_columns(sql::session::Connection& connection,
                                             std::string_view table,
                                             std::initializer_list<std::string_view> columns) {
  const std::optional<sql::TableSchema> schema = connection.table_schema(table);
  // Absence is an answer here, not an error; the caller decides whether the table is required.
  if (!schema) return false;
  // The absent columns are gathered before failing, so one message names them together: a
  // memory_similarity_edges with neither column gives "lacks src_id, dst_id".
  std::string missing;
  for (std::string_view column : columns) {
    const bool present =
        std::any_of(schema->columns.begin(), schema->columns.end(),
                    [&](const sql::TableColumn& have) { return have.name == column; });
    if (present) continue;
    if (!missing.empty()) missing += ", ";
    missing += column;
  }
  if (!missing.empty())
    return std::unexpected(
        invalid(fmt::format("{}table '{}' lacks {}", kUnsafeErasure, table, missing)));
  return true;
}

// Turns the false of table_with_columns into an error; a table that lacks columns has already
// failed inside that call with its own message.
Result<void, MemoryError> required_table(sql::session::Connection& connection,
                                         std::string_view table,
                                         std::initializer_list<std::string_view> columns) {
  if (!ORV_TRY(table_with_columns(connection, table, columns)))
    return std::unexpected(
        invalid(fmt::format("{}required table '{}' is missing", kUnsafeErasure, table)));
  return {};
}

}  // namespace

Result<ErasureTables, MemoryError> check_erasure_tables(sql::session::Connection& connection,
                                                        std::string_view atom_table,
                                                        bool encrypted) {
  // The key columns are asked for when the atoms are encrypted, since select_atom_key_slots reads
  // them; an unencrypted atom table may lack them.
  if (encrypted)
    ORV_CHECK(required_table(connection, atom_table, {"id", "region_id", "key_slot", "key_gen"}));
  else
    ORV_CHECK(required_table(connection, atom_table, {"id", "region_id"}));
  ORV_CHECK(required_table(connection, "memory_meta", {"key", "value"}));
  ORV_CHECK(required_table(connection, "memory_edges", {"src_id", "dst_id"}));
  ORV_CHECK(required_table(connection, "memory_idempotency", {"atom_id"}));
  ErasureTables tables;
  // An absent table leaves its flag false, while a present one without its columns still fails the
  // whole check.
  tables.similarity_policies =
      ORV_TRY(table_with_columns(connection, "memory_similarity_policies", {"src_id"}));
  tables.similarity_edges =
      ORV_TRY(table_with_columns(connection, "memory_similarity_edges", {"src_id", "dst_id"}));
  return tables;
}

Result<std::vector<AtomKeyRef>, MemoryError> select_atom_key_slots(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::string_view ids_text) {
  const Value region = Value::integer(region_id);
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                  atom_table, ids_text),
      {&region, 1}));
  std::vector<AtomKeyRef> refs;
  refs.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    // decode_atom_key_row rejects ids, slots and generations out of range; the first such row ends
    // the read with its error.
    refs.push_back(ORV_TRY(decode_atom_key_row(id, row[1], row[2])));
  }
  return refs;
}

std::vector<std::string> build_atom_delete_statements(std::string_view atom_table,
                                                      std::string_view ids_text,
                                                      bool policies_present,
                                                      bool similarity_edges_present) {
  const std::string atoms =
      fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, ids_text);
  std::vector<std::string> statements;
  statements.push_back(fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", atoms));
  if (policies_present)
    statements.push_back(
        fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", atoms));
  // {0} places the subselect twice and both copies share the one $1, so a row goes when either end
  // is deleted: erasing atom 3 removes the edge from 3 to 9 and the edge from 9 to 3.
  if (similarity_edges_present)
    statements.push_back(fmt::format(
        "DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", atoms));
  statements.push_back(
      fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", atoms));
  // Once this has run, the subselect finds none of these atoms, so a dependent delete placed after
  // it would leave its rows behind.
  statements.push_back(
      fmt::format("DELETE FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, ids_text));
  return statements;
}

Result<std::uint64_t, MemoryError> delete_rows_by_ids(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::string_view ids_text, bool policies_present, bool similarity_edges_present) {
  const Value region = Value::integer(region_id);
  // The counts of the dependent deletes are dropped: if 4 edges and then 2 atoms are deleted, the
  // answer is 2.
  std::uint64_t last = 0;
  for (const std::string& statement : build_atom_delete_statements(
           atom_table, ids_text, policies_present, similarity_edges_present))
    last = ORV_TRY(count_params(connection, statement, {&region, 1}));
  return last;
}

}  // namespace orvanta::mem
