// A table leaf cell's row bytes as the statements read them, for the memory
// engine's walks over an atom table's committed tree: tombstones are no row,
// an overflow value is read whole first.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <span>

#include "common/secret_buffer.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "txn/read_txn.h"

namespace orvanta::mem {

// `use(key, value)` for the row `cell` holds; true for a tombstone, false
// for a damaged overflow reference or a failed read, otherwise what `use`
// returns.
template <class Use>
bool with_leaf_row(ReadTxn& txn, const leaf_node::LeafCell& cell, Use&& use) {
  if (cell.value_type == ValueType::Tombstone) return true;
  if (cell.value_type != ValueType::Overflow) return use(cell.key, cell.value);
  if (cell.value.size() < kOverflowRefSize) return false;
  const OverflowRef ref = OverflowRef::decode(cell.value);
  Result<SecretBuffer, StorageError> value = txn.read_overflow(ref.first_page, ref.total_length);
  if (!value) return false;
  return use(cell.key, std::span<const std::uint8_t>(value->data(), value->size()));
}

}  // namespace orvanta::mem
