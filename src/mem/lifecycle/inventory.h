// The engine functions the model-free maintenance listings are built from:
// which region key store slots to read, the per-slot lookup built from the
// store's answers, the per-region decision whether an encrypted region's key
// state is intact, the order of the entries and the charge of what is
// handed out.
//
// Layer: mem. No embedder is involved; the region key store is read once
// per pass, by the caller (inventory_key_lookup).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "core/key_slot_format.h"
#include "mem/engine.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

// A memory_regions row of the listing pass.
struct InventoryRegionRow {
  std::int64_t region_id = 0;
  std::string name;
  std::string model_id;
  bool encrypted = false;
  std::optional<std::uint32_t> rsk_slot;
  std::optional<std::uint64_t> rsk_gen;
  std::optional<std::string> unreadable;  // why the row's key binding did not decode
};

// One region key store slot: its record, or the message of the error met
// when reading it.
using InventorySlotState = std::variant<KeySlotRecord, std::string>;

// The pass's view of the region key store.
struct InventoryKeyLookup {
  enum class State : std::uint8_t {
    NotLoaded,    // no encrypted row, so nothing was read
    StoreAbsent,  // the side file does not exist
    Failed,       // the batch read failed: `failure`
    Loaded,       // `slots` holds every slot read
  };
  State state = State::NotLoaded;
  std::string failure;
  std::string store_path;  // the region key store's file, once an encrypted row is seen
  std::unordered_map<std::uint32_t, InventorySlotState> slots;
};

// One region of an inventory: exactly one of live_atoms and unavailable.
struct MemoryRegionInventory {
  RegionIdentity region;
  std::optional<std::uint64_t> live_atoms;
  std::optional<std::string> unavailable;
};

// Every memory_regions row as an identity, sorted by name bytes; the token
// is polled before each row. With `key_check` every encrypted region must
// still hold a live region key, else the listing fails; without it no key
// store is read.
Result<std::vector<RegionIdentity>, MemoryError> list_region_identities(
    sql::session::Connection& connection, DatabaseCore* key_check, const CancelTokenRef& cancel);

// In row order, the rsk_slot of every readable encrypted row that has one
// (repeats kept).
std::vector<std::uint32_t> collect_slot_numbers(std::span<const InventoryRegionRow> rows);

// Slots paired with their results by position, up to the shorter list; a
// failed read keeps its message; a later pair of a repeated slot wins.
std::unordered_map<std::uint32_t, InventorySlotState> inventory_entries(
    std::span<const std::uint32_t> slots,
    std::span<const Result<KeySlotRecord, StorageError>> results);

// The lookup of one pass: not loaded without an encrypted row, else the
// slots of the rows read in one batch (a missing side file gives
// StoreAbsent, another batch failure Failed with its message).
InventoryKeyLookup inventory_key_lookup(DatabaseCore& core,
                                        std::span<const InventoryRegionRow> rows);

// The slot record of an encrypted row whose key is intact: live, of the
// row's rsk_gen and bound to its region. RegionForgotten for a row without
// a slot or one whose slot moved past its generation; a slot behind the row
// is the store's refusal (store_behind_rows); region_key_store_missing for an
// absent store; Invalid with the
// message of a failed read; "region key inventory is unavailable for an
// encrypted region" when nothing was loaded.
Result<KeySlotRecord, MemoryError> inventory_region_entry(const InventoryRegionRow& row,
                                                          const InventoryKeyLookup& lookup);

// Orders the entries by region name bytes (shorter first on a common prefix).
void sort_inventory(std::vector<MemoryRegionInventory>& entries);

// Charges each entry's name, model id and unavailable message, in order,
// to the result budget; the first refusal is returned.
Result<void, MemoryError> charge_inventory_entry(std::span<const MemoryRegionInventory> entries);
// Charges each region's name, then its model id, to the result budget.
Result<void, MemoryError> charge_region_rows(std::span<const RegionIdentity> regions);

}  // namespace orvanta::mem
