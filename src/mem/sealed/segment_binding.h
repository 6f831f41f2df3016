// Key bindings of persisted sealed ANN segments and their retirement.
//
// A region's persisted segment is usable only while three things agree: its
// binding rows in memory_meta ("annseg_slot:{region}", "annseg_gen:{region}",
// "annseg_id:{region}"), the atom key slot holding the wrapped segment key,
// and the segment table "__annseg_r{region}__{atom table}" of the page
// store. Retiring erases the key slot (when it is still the segment's own),
// drops the table and deletes the binding, in that order, so an interrupted
// retirement leaves at worst a binding whose slot is no longer live, which
// the next retirement finishes.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class LifecycleGuard;

struct SegmentKeyBinding {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  std::int64_t segment_id = 0;  // the atom id reserved for the segment
};

// "annseg_{field}:{region_id}".
std::string segment_binding_key(std::string_view field, std::int64_t region_id);
// "__annseg_r{region_id}__{atom_table}": the page-store tree of a region's
// persisted sealed segment (the region id as signed decimal).
std::string annseg_tree_name(std::int64_t region_id, std::string_view atom_table);

// The SQL table whose persisted ANN segment tree ("__annseg_" + table, the
// SQL engine's naming) is `tree`, or none. A region's segment tree can bear
// the same name as such a table's; the memory engine then never writes or
// drops it.
std::optional<std::string> sql_table_owning_tree(sql::session::Connection& connection,
                                                 std::string_view tree);

// One binding value; none without a row or for a value that is not INTEGER.
Result<std::optional<std::int64_t>, MemoryError> read_meta_value(
    sql::session::Connection& connection, std::int64_t region_id, std::string_view field);
// The binding when all three rows hold integers; "sealed ANN slot is out of
// range", "sealed ANN key generation is out of range", "sealed ANN id is out
// of range".
Result<std::optional<SegmentKeyBinding>, MemoryError> read_segment_key_binding(
    sql::session::Connection& connection, std::int64_t region_id);
// Deletes the three rows in one uncancelled batch.
Result<void, MemoryError> delete_segment_key_binding(sql::session::Connection& connection,
                                                     std::int64_t region_id);
// Drops a segment table in a write transaction that no cancel token stops;
// an absent table is no error.
Result<void, MemoryError> drop_segment_data(DatabaseCore& core, std::string_view table);

// The metric of a canonical encrypted atom table name
// ("memory_atoms_d{dim}_{metric}_enc", the dimension without sign or leading
// zeros); none for any other name.
std::optional<EmbeddingMetric> parse_atom_table_name(std::string_view name);
// Whether some encrypted atom table holds a row with that id.
Result<bool, MemoryError> atom_id_in_atom_tables(sql::session::Connection& connection,
                                                 std::int64_t id);

// Retires the region's persisted segment, if it has one. The caller holds
// the key-lifecycle lock through `guard`; erase notifications are queued on
// it. A segment id held in the atom-use set is AtomInUse (nothing dropped).
Result<void, MemoryError> retire_sealed_segment(DatabaseCore& core,
                                                sql::session::Connection& connection,
                                                std::int64_t region_id, std::string_view atom_table,
                                                LifecycleGuard& guard);

// The retirement of a region's persisted segment by a write that makes it
// stale, split around the write so that a write refused for its writer
// (another transaction open) retires nothing: what the key's erasure needs
// is read before, the key is erased once the write holds the writer, and
// the segment's table and binding rows go after the write. The caller holds
// the memory write lock and the key-lifecycle lock through `guard`
// throughout.
class SegmentRetirement {
 public:
  // Reads the binding and whether its key is still the segment's own; no
  // write.
  static Result<SegmentRetirement, MemoryError> plan(DatabaseCore& core,
                                                     sql::session::Connection& connection,
                                                     std::int64_t region_id,
                                                     std::string_view atom_table);
  // Run under the write's writer: erases the segment's key. A segment id
  // held in the atom-use set is AtomInUse (nothing erased).
  Result<void, MemoryError> erase_key(LifecycleGuard& guard);
  // Run after the write, whether it landed or not, once erase_key ran: the
  // rest of the retirement. A failure here is not the write's: the binding
  // left behind names an erased key, so the segment never loads and the
  // next retirement completes it.
  void finish(sql::session::Connection& connection, LifecycleGuard& guard);

 private:
  SegmentRetirement(DatabaseCore& core, std::int64_t region_id, std::string_view atom_table)
      : core_(&core), region_id_(region_id), atom_table_(atom_table) {}

  DatabaseCore* core_;
  std::int64_t region_id_;
  std::string_view atom_table_;  // the attachment's, which outlives the write
  std::optional<SegmentKeyBinding> binding_;
  bool erase_ = false;       // the key is still the segment's to erase
  bool key_step_ran_ = false;
};

}  // namespace orvanta::mem
