// Deleting atoms by id with everything that refers to them: the
// idempotency bindings naming them, their similarity policies, the
// similarity ledger and the typed edges touching them (either end), then
// their rows. The atom table comes last because every statement before it
// selects its atom ids from that table, restricted to the region.
//
// Layer: mem. The id list is decimal text written into the statements
// ("3, 5, 8" or "3,5,8"); it never comes from outside input, and $1 is
// always the region id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mem/atoms/atom_keys.h"
#include "mem/memory_error.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// The optional tables an erasure deletes from when they exist.
struct ErasureTables {
  bool similarity_policies = false;
  bool similarity_edges = false;
};

// Examines, before anything changes, the tables an erasure touches: the atom
// table (id, region_id; key_slot, key_gen when encrypted), memory_meta (key,
// value), memory_edges (src_id, dst_id) and memory_idempotency (atom_id) must
// exist with those columns ("memory maintenance cannot safely erase atoms:
// required table '{}' is missing" / "...: table '{}' lacks {}"); the two
// similarity tables are optional, but one present must have its columns.
Result<ErasureTables, MemoryError> check_erasure_tables(sql::session::Connection& connection,
                                                        std::string_view atom_table,
                                                        bool encrypted);

// The key bindings of the region's atoms among `ids_text`, in row order;
// expired atoms included (their keys are erased too).
Result<std::vector<AtomKeyRef>, MemoryError> select_atom_key_slots(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::string_view ids_text);

// The deletes, in order: bindings, similarity policies (when that table is
// present), similarity ledger (when present), typed edges, atom rows.
std::vector<std::string> build_atom_delete_statements(std::string_view atom_table,
                                                      std::string_view ids_text,
                                                      bool policies_present,
                                                      bool similarity_edges_present);

// Runs the deletes one after another inside the connection's open
// transaction, stopping at the first error; the number of atom rows deleted.
Result<std::uint64_t, MemoryError> delete_rows_by_ids(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::string_view ids_text, bool policies_present, bool similarity_edges_present);

}  // namespace orvanta::mem
