/*
 * Judges, for a listing of memory regions, whether each encrypted region's key slot still backs
 * its row, and prepares the finished lists for return. One lookup is built first from all the
 * rows: their slot numbers are gathered, read in one batch and kept per slot as a record or an
 * error message. Each encrypted row is then judged against that lookup, so one unreadable slot
 * refuses only the rows that name it, while a failed batch refuses every row that has a slot. The
 * sorting and charging helpers work on the results and share no state with the lookup.
 */
#include "mem/lifecycle/inventory.h"

#include <fmt/core.h>

#include "common/stable_sort.h"
#include "core/database_core.h"
#include "core/key_slot_paths.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/key_store_records.h"

namespace orvanta::mem {

std::vector<std::uint32_t> collect_slot_numbers(std::span<const InventoryRegionRow> rows) {
  std::vector<std::uint32_t> slots;
  for (const InventoryRegionRow& row : rows)
    if (row.encrypted && !row.unreadable && row.rsk_slot) slots.push_back(*row.rsk_slot);
  return slots;
}

std::unordered_map<std::uint32_t, InventorySlotState> inventory_entries(
    std::span<const std::uint32_t> slots,
    std::span<const Result<KeySlotRecord, StorageError>> results) {
  // With slots {4, 7, 4} and three results, the map ends with two entries, and slot 4 holds the
  // third result.
  std::unordered_map<std::uint32_t, InventorySlotState> entries;
  const std::size_t paired = std::min(slots.size(), results.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (results[i])
      entries.insert_or_assign(slots[i], InventorySlotState(*results[i]));
    else
      entries.insert_or_assign(slots[i], InventorySlotState(results[i].error().message()));
  }
  return entries;
}

InventoryKeyLookup inventory_key_lookup(DatabaseCore& core,
                                        std::span<const InventoryRegionRow> rows) {
  InventoryKeyLookup lookup;
  bool any_encrypted = false;
  for (const InventoryRegionRow& row : rows) any_encrypted = any_encrypted || row.encrypted;
  // Plaintext-only listings stop here, so they succeed even when the key store's file is missing
  // or damaged.
  if (!any_encrypted) return lookup;
  const std::vector<std::uint32_t> slots = collect_slot_numbers(rows);
  // Set before the read, because the refusal for an absent store has to name the path too.
  lookup.store_path = region_store_path(core.key_file_path());
  auto read = core.read_region_slots(slots);
  if (!read) {
    if (is_missing_file(read.error())) {
      lookup.state = InventoryKeyLookup::State::StoreAbsent;
    } else {
      lookup.state = InventoryKeyLookup::State::Failed;
      lookup.failure = read.error().message();
    }
    return lookup;
  }
  lookup.state = InventoryKeyLookup::State::Loaded;
  lookup.slots = inventory_entries(slots, *read);
  return lookup;
}

Result<KeySlotRecord, MemoryError> inventory_region_entry(const InventoryRegionRow& row,
                                                          const InventoryKeyLookup& lookup) {
  const MemoryError forgotten = MemoryError::RegionForgotten{row.name};
  // Tested before the lookup's state: a row without a slot counts as forgotten even when the store
  // is absent or its read failed.
  if (!row.rsk_slot) return std::unexpected(forgotten);
  switch (lookup.state) {
    case InventoryKeyLookup::State::NotLoaded:
      // Reached only with a lookup that was not built from this row, since one encrypted row is
      // enough to make inventory_key_lookup leave this state.
      return std::unexpected(invalid("region key inventory is unavailable for an encrypted region"));
    case InventoryKeyLookup::State::StoreAbsent:
      return std::unexpected(region_key_store_missing(lookup.store_path, row.name));
    case InventoryKeyLookup::State::Failed:
      return std::unexpected(invalid(lookup.failure));
    case InventoryKeyLookup::State::Loaded:
      break;
  }
  const auto found = lookup.slots.find(*row.rsk_slot);
  if (found == lookup.slots.end()) return std::unexpected(forgotten);
  if (const std::string* failure = std::get_if<std::string>(&found->second))
    return std::unexpected(invalid(*failure));
  const KeySlotRecord& record = std::get<KeySlotRecord>(found->second);
  // The sign is checked before the cast below, which would turn -1 into 18446744073709551615 and
  // compare the slot with an owner that does not exist.
  if (!row.rsk_gen || row.region_id < 0) return std::unexpected(forgotten);
  const SlotReadResult read = record;
  const auto owner = static_cast<std::uint64_t>(row.region_id);
  switch (ORV_TRY(judge_bound_slot(read, owner, *row.rsk_gen))) {
    case BoundSlot::Keyed:
      return record;
    case BoundSlot::Erased:
      return std::unexpected(forgotten);
    // Leaves the switch for the store_behind_rows refusal, so this case is reported as a problem
    // of the store and not as a forgotten region.
    case BoundSlot::NotThisStore:
      break;
  }
  return std::unexpected(store_behind_rows("region key store", lookup.store_path, "slot",
                                           *row.rsk_slot, read,
                                           fmt::format("region '{}'", row.name), *row.rsk_gen));
}

void sort_inventory(std::vector<MemoryRegionInventory>& entries) {
  // std::string compares bytes as unsigned char, so this is byte order.
  stable_sort(entries, [](const MemoryRegionInventory& a, const MemoryRegionInventory& b) {
    // Equal names compare false both ways, so the stable sort leaves them in their incoming order.
    return a.region.name < b.region.name;
  });
}

Result<void, MemoryError> charge_inventory_entry(std::span<const MemoryRegionInventory> entries) {
  for (const MemoryRegionInventory& entry : entries) {
    // A refusal returns at once; charges already made for earlier strings are not undone here.
    ORV_CHECK(read_limits::charge_bytes(BudgetStack::Results, entry.region.name.size()));
    ORV_CHECK(read_limits::charge_bytes(BudgetStack::Results, entry.region.model_id.size()));
    if (entry.unavailable)
      ORV_CHECK(read_limits::charge_bytes(BudgetStack::Results, entry.unavailable->size()));
  }
  return {};
}

Result<void, MemoryError> charge_region_rows(std::span<const RegionIdentity> regions) {
  for (const RegionIdentity& region : regions) {
    ORV_CHECK(read_limits::charge_bytes(BudgetStack::Results, region.name.size()));
    ORV_CHECK(read_limits::charge_bytes(BudgetStack::Results, region.model_id.size()));
  }
  return {};
}

}  // namespace orvanta::mem
