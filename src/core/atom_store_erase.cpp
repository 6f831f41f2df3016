// Batch erasure of atom keys: plan a Tombstone for every slot still Live for
// its atom at the recorded generation, then write all current copies with one
// flush, verify each, and write all siblings with a second flush. A stop
// before the writes leaves every planned Tombstone unwritten.
#include <fmt/core.h>

#include <set>
#include <utility>

#include "core/atom_store.h"

namespace orvanta {
namespace {

struct ErasurePlan {
  std::vector<CopyWrite> current;  // over the chosen (Live) copies: these destroy the keys
  std::vector<CopyWrite> sibling;  // over the other copies
  std::vector<SlotErasure> entries;
};

// Two items of one slot at one generation would be one key bound to two
// atoms. At different generations they are a slot erased and reused since (a
// forget that erased a key but failed to delete its row, then a remember):
// each item is judged on its own, and only the one still Live is erased.
Result<void, StorageError> refuse_duplicate_slots(std::span<const AtomSlotRef> items) {
  std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
  for (const AtomSlotRef& item : items) {
    if (!seen.insert({item.slot, item.generation}).second)
      return std::unexpected(
          store_corrupt(kAtomSlotMessages, fmt::format("duplicate atom slot {} in tombstone batch", item.slot)));
  }
  return {};
}

}  // namespace

Result<std::vector<SlotErasure>, StorageError> AtomKeyStore::tombstone_batch(
    std::span<const AtomSlotRef> items) {
  ORV_CHECK(refuse_duplicate_slots(items));
  ErasurePlan plan;
  {
    FileDescriptor fd = ORV_TRY(open_key_slot_file(path_));
    for (const AtomSlotRef& item : items) {
      ChosenRecord chosen = ORV_TRY(read_slot(fd.get(), item.slot));
      const KeySlotRecord& found = chosen.record;
      const std::uint32_t slot = item.slot;
      switch (ORV_TRY(judge_tombstone(found, slot, item.atom_id, item.generation,
                                      kAtomSlotMessages))) {
        case TombstoneStep::AlreadyErased:
          ORV_CHECK(scrub_sibling(slot, found.generation, chosen.copy));
          push_free_slot(slot, found.generation);
          continue;
        case TombstoneStep::OtherOwner:
          // Reused by another atom after ours was erased, at a later
          // generation: not ours to destroy. At the same or an earlier one
          // the file is not the one that bound our key: refused.
          if (found.generation > item.generation) continue;
          return std::unexpected(
              other_owner_error(slot, found.owner, item.atom_id, kAtomSlotMessages));
        case TombstoneStep::Erase:
          break;
      }
      KeySlotCopy tomb = tombstone_record(mac(), found.generation + 1);
      plan.current.push_back({record_copy_offset(slot, chosen.copy), tomb});
      plan.sibling.push_back({record_copy_offset(slot, 1 - chosen.copy), tomb});
      plan.entries.push_back({slot, item.atom_id, found.generation, found.generation + 1});
    }
  }
  if (plan.entries.empty()) return plan.entries;

  ORV_CHECK(write_copies_synced(path_, plan.current));
  ORV_CHECK(before_read_back());
  for (std::size_t i = 0; i < plan.current.size(); ++i) {
    if (!ORV_TRY(copy_is_tombstone(plan.current[i].offset, plan.entries[i].new_generation)))
      return std::unexpected(store_corrupt(kAtomSlotMessages, fmt::format(
          "tombstone_batch slot at offset {} did not persist", plan.current[i].offset)));
  }
  for (const SlotErasure& entry : plan.entries) note_written(entry.slot, entry.new_generation);
  ORV_CHECK(write_copies_synced(path_, plan.sibling));
  for (const SlotErasure& entry : plan.entries) push_free_slot(entry.slot, entry.new_generation);
  return plan.entries;
}

}  // namespace orvanta
