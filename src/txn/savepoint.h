// Savepoint: a point inside the write transaction to return to (transaction
// layer). Owned by the caller; the transaction keeps no list of them.
//
// Taking a savepoint gives the transaction a fresh transaction id, so every
// page changed afterwards carries an older id and is first copied to a new
// page id: the pages as they stood at the savepoint stay untouched in the page
// map. A savepoint therefore copies tree states, name maps, list lengths and
// counters, never pages. A rollback drops the pages allocated since, restores
// the copies and takes another fresh id, so earlier savepoints stay valid.
// Savepoints taken after one that is rolled back to must be discarded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "buffer/btree_state.h"
#include "buffer/free_chunk_list.h"
#include "txn/write_txn.h"

namespace orvanta {

struct Savepoint {
  TableState default_tree;
  std::optional<TableState> named_table_tree;
  std::unordered_map<std::string, TableState> table_states;
  std::unordered_map<std::string, OpenedRoot> opened_roots;
  FreeChunkList ready;  // shares its chunks with the allocator's list
  std::uint64_t freed_len = 0;
  std::uint64_t allocated_len = 0;
  std::uint32_t high_water_mark = 0;
  std::uint64_t pending_fk_len = 0;
  std::uint64_t change_count = 0;
  bool named_tables_changed = false;
  std::uint8_t status = WriteTxn::kUsable;
};

}  // namespace orvanta
