/*
 * Reads an atom table's root entry in a read transaction of its own and pairs it with that
 * transaction's generation. The state-only call goes through the same path and drops the
 * generation.
 */
#include "mem/atoms/atom_table_state.h"

#include <fmt/core.h>

#include "core/database_core.h"
#include "txn/read_txn.h"

namespace orvanta::mem {

Result<AtomTableSnapshot, MemoryError> atom_table_snapshot(DatabaseCore& core,
                                                           std::string_view atom_table) {
  const std::unique_ptr<ReadTxn> txn = core.begin_read();
  if (cancel_requested(txn->cancel_token)) return std::unexpected(interrupted_error());
  const auto root = ORV_TRY(txn->find_table(atom_table));
  if (!root) return std::unexpected(invalid(fmt::format("atom table '{}' is missing", atom_table)));
  // Asked again so that a cancel arriving during the lookup is reported instead of a result.
  if (cancel_requested(txn->cancel_token)) return std::unexpected(interrupted_error());
  return AtomTableSnapshot{AtomTableState{root->first, root->second}, txn->generation()};
}

Result<AtomTableState, MemoryError> atom_table_state(DatabaseCore& core,
                                                     std::string_view atom_table) {
  return ORV_TRY(atom_table_snapshot(core, atom_table)).state;
}

}  // namespace orvanta::mem
