/*
 * Reads the key bindings of a region's atoms and deletes those atoms with the rows that refer to
 * them. build_atom_delete_statements writes the SQL in its running order, and delete_rows_by_ids
 * executes it with the region id as the one parameter. The atom rows go last, because the other
 * deletes find their ids by selecting from that table.
 */
#include "mem/atom_delete.h"

#include <fmt/core.h>

#include "mem/stored_columns.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;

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
    // One row that does not decode ends the read with its error, so no partial list is returned.
    refs.push_back(ORV_TRY(decode_atom_key_row(id, row[1], row[2])));
  }
  return refs;
}

std::vector<std::string> build_atom_delete_statements(std::string_view atom_table,
                                                      std::string_view ids_text,
                                                      bool policies_present,
                                                      bool similarity_edges_present) {
  // The subselect limits the dependent deletes to atoms of the region: with ids "3,5,8" where 5
  // belongs to another region, it yields 3 and 8, and rows that refer to 5 alone stay.
  const std::string atoms =
      fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, ids_text);
  std::vector<std::string> statements;
  statements.push_back(fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", atoms));
  if (policies_present)
    statements.push_back(
        fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", atoms));
  if (similarity_edges_present)
    statements.push_back(fmt::format(
        "DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", atoms));
  statements.push_back(
      fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", atoms));
  statements.push_back(
      fmt::format("DELETE FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, ids_text));
  return statements;
}

Result<std::uint64_t, MemoryError> delete_rows_by_ids(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::string_view ids_text, bool policies_present, bool similarity_edges_present) {
  const Value region = Value::integer(region_id);
  // Overwritten by each statement, so the value left at the end is the count of the final one, the
  // atom rows.
  std::uint64_t last = 0;
  for (const std::string& statement : build_atom_delete_statements(
           atom_table, ids_text, policies_present, similarity_edges_present))
    last = ORV_TRY(count_params(connection, statement, {&region, 1}));
  return last;
}

}  // namespace orvanta::mem
