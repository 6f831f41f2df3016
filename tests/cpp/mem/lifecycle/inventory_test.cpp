// The maintenance inventory helpers: slot collection, the per-slot lookup,
// the per-region key decision, the order of entries and their charge.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "mem/atom_fixture.h"
#include "mem/lifecycle/inventory.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mem::test {
namespace {

// Builds the region rows that the helper tests feed through the inventory steps: slot numbers are
// collected from the rows, paired with the records read for them, and the resulting lookup decides
// for each region whether its key is live. The default generation 3 matches the live records built
// below, so a test changes just the part it is about. An empty slot or generation stands for a
// region with no key binding. The later tests cover the real key store, the order of entries and
// their charge against a read budget.
InventoryRegionRow encrypted_row(std::int64_t id, std::optional<std::uint32_t> slot,
                                 std::optional<std::uint64_t> generation = 3) {
  InventoryRegionRow row;
  row.region_id = id;
  row.name = fmt::format("r{}", id);
  row.model_id = "model";
  row.encrypted = true;
  row.rsk_slot = slot;
  row.rsk_gen = generation;
  return row;
}

// For a region key the owner is the region's id, so a record fits a row when both owner and
// generation agree.
KeySlotRecord live_record(std::uint64_t owner, std::uint64_t generation) {
  KeySlotRecord record;
  record.state = SlotState::Live;
  record.owner = owner;
  record.generation = generation;
  return record;
}

// Reduces a decision to one string, either the live record or the failure's message, so that the
// table of cases can compare both outcomes alike.
std::string decided(const InventoryRegionRow& row, const InventoryKeyLookup& lookup) {
  auto record = inventory_region_entry(row, lookup);
  if (!record) return record.error().message();
  return fmt::format("live owner {} gen {}", record->owner, record->generation);
}

TEST(InventoryHelpers, SlotsAreCollectedAndTheLaterResultOfARepeatedSlotWins) {
  std::vector<InventoryRegionRow> rows = {encrypted_row(1, 4), encrypted_row(2, 9),
                                          encrypted_row(3, 4), encrypted_row(4, std::nullopt),
                                          encrypted_row(5, 7), encrypted_row(6, 8)};
  // Index 4 is region 5 and index 5 is region 6: one cannot be read, the other has no encryption.
  // Together with region 4, which has no slot, they must add nothing to the list.
  rows[4].unreadable = "rsk_slot out of range";
  rows[5].encrypted = false;
  const std::vector<std::uint32_t> slots = collect_slot_numbers(rows);
  // The repeated 4 is kept, because results are matched to slots by position.
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{4, 9, 4}));
  const std::vector<Result<KeySlotRecord, StorageError>> results = {
      live_record(1, 3), std::unexpected(StorageError(StorageError::RegionKeysDisabled{})),
      live_record(3, 5)};
  const auto entries = inventory_entries(slots, results);
  // Three results make two entries: slot 4 appears twice and its later record, owner 3, replaces
  // owner 1. The failure for slot 9 is kept as its message instead of being dropped.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::get<KeySlotRecord>(entries.at(4)).owner, 3u);
  EXPECT_EQ(std::get<std::string>(entries.at(9)),
            "per-region cryptographic erasure is not enabled for this database");
  // Paired up to the shorter list.
  EXPECT_EQ(inventory_entries(slots, std::span(results).first(1)).size(), 1u);
}

TEST(InventoryHelpers, EachRegionKeyStateHasItsOutcome) {
  InventoryKeyLookup loaded;
  loaded.state = InventoryKeyLookup::State::Loaded;
  loaded.store_path = "/d/k.orvanta-regions";
  loaded.slots.emplace(4, live_record(1, 3));
  loaded.slots.emplace(5, live_record(2, 4));  // a later generation than the row's 3
  loaded.slots.emplace(6, live_record(7, 3));  // bound to another region
  KeySlotRecord tombstone = live_record(4, 3);
  tombstone.state = SlotState::Tombstone;
  loaded.slots.emplace(7, tombstone);
  // A slot that could not be read carries its failure text in place of a record, and just the
  // region bound to that slot reports it.
  loaded.slots.emplace(8, std::string("I/O error: slot unreadable"));
  InventoryKeyLookup absent;
  absent.state = InventoryKeyLookup::State::StoreAbsent;
  absent.store_path = "/d/k.orvanta-regions";
  InventoryKeyLookup failed;
  failed.state = InventoryKeyLookup::State::Failed;
  failed.failure = "I/O error: store unreadable";
  // A default lookup is in the state NotLoaded.
  const InventoryKeyLookup not_loaded;
  // A slot at the row's generation holding another key: the store is not
  // the one that holds the region's key, which is not taken for erased.
  const auto behind = [](std::int64_t id, std::uint32_t slot) {
    return fmt::format(
        "region key store is corrupt: slot {} of the region key store '/d/k.orvanta-regions' "
        "holds another key at generation 3, but region 'r{}' is bound to it: the store is not "
        "the one that holds this database's keys (an older copy, or one made after them); put "
        "back the matching store",
        slot, id);
  };
  const auto forgotten = [](std::int64_t id) {
    return fmt::format(
        "region 'r{}' has been forgotten: its content key was cryptographically erased", id);
  };

  struct Case {
    InventoryRegionRow row;
    // Points at one of the lookups above, which outlive the table.
    const InventoryKeyLookup* lookup;
    std::string expected;
  };
  // The row's binding is checked first: without a slot or generation the region counts as
  // forgotten, even if no store was loaded. Then the state of the lookup decides, and after that
  // the slot. A later generation, 4 against the row's 3, or a slot that is not in the lookup means
  // forgotten. At the same generation 3, another owner or a tombstone means that the store does
  // not match.
  const Case cases[] = {
      {encrypted_row(1, 4), &loaded, "live owner 1 gen 3"},
      {encrypted_row(1, std::nullopt), &loaded, forgotten(1)},
      {encrypted_row(1, std::nullopt), &not_loaded, forgotten(1)},
      {encrypted_row(1, 4, std::nullopt), &loaded, forgotten(1)},
      {encrypted_row(2, 5), &loaded, forgotten(2)},
      {encrypted_row(3, 6), &loaded, behind(3, 6)},
      {encrypted_row(4, 7), &loaded, behind(4, 7)},
      {encrypted_row(5, 99), &loaded, forgotten(5)},
      {encrypted_row(6, 8), &loaded, "I/O error: slot unreadable"},
      {encrypted_row(1, 4), &absent,
       "the region key store /d/k.orvanta-regions is missing: region 'r1' cannot be "
       "read until the file is put back"},
      {encrypted_row(1, 4), &failed, "I/O error: store unreadable"},
      {encrypted_row(1, 4), &not_loaded, "region key inventory is unavailable for an encrypted region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} slot {}", c.row.name, c.row.rsk_slot.value_or(0)));
    EXPECT_EQ(decided(c.row, *c.lookup), c.expected);
  }
}

TEST(InventoryHelpers, TheLookupReadsTheRegionKeyStoreOnce) {
  EngineOnFile engine;
  InventoryRegionRow plain;
  plain.name = "plain";
  // With no encrypted region there is no key to look up, so the store is left alone and the state
  // stays NotLoaded.
  EXPECT_EQ(inventory_key_lookup(*engine.core(), std::span(&plain, 1)).state,
            InventoryKeyLookup::State::NotLoaded);
  // One encrypted row is enough to make the lookup go to the store, which does not exist until the
  // first encrypted region is planted below.
  const std::vector<InventoryRegionRow> before = {plain, encrypted_row(1, 0)};
  EXPECT_EQ(inventory_key_lookup(*engine.core(), before).state,
            InventoryKeyLookup::State::StoreAbsent);
  PlantedRegion region(engine.memory(), "notes", true);
  // This text form is just shown if the next check fails; the typed values come from the second
  // query.
  const std::string binding =
      rows_of(engine.core(), "SELECT rsk_slot, rsk_gen FROM memory_regions WHERE name = 'notes'")
          .at(0);
  auto connection = connect(engine.core());
  auto rows = connection.query("SELECT rsk_slot, rsk_gen FROM memory_regions WHERE name = 'notes'");
  ASSERT_TRUE(rows && rows->rows.size() == 1) << binding;
  const std::vector<InventoryRegionRow> after = {
      encrypted_row(region.id(), static_cast<std::uint32_t>(rows->rows[0][0].as_integer()),
                    static_cast<std::uint64_t>(rows->rows[0][1].as_integer()))};
  const InventoryKeyLookup lookup = inventory_key_lookup(*engine.core(), after);
  ASSERT_EQ(lookup.state, InventoryKeyLookup::State::Loaded);
  // The owner in the store must be the region's own id, which ties the planted key to the row read
  // from the database.
  EXPECT_EQ(decided(after[0], lookup),
            fmt::format("live owner {} gen {}", region.id(), after[0].rsk_gen.value()));
}

std::vector<MemoryRegionInventory> named(std::vector<std::string> names) {
  std::vector<MemoryRegionInventory> entries;
  for (std::string& name : names) {
    MemoryRegionInventory entry;
    entry.region.name = std::move(name);
    // Its 7 bytes enter the sums of the budget test, so another name here would change the numbers
    // there.
    entry.region.model_id = "model-x";
    entries.push_back(std::move(entry));
  }
  return entries;
}

TEST(InventoryHelpers, EntriesAreOrderedByNameBytesWhateverTheirNumber) {
  for (std::size_t count : {20u, 21u}) {
    // Chosen to tell byte order from other orders: "B" (0x42) sorts before "a" (0x61), "ab" before
    // the longer "abc", and the name starting with 0xC3 after "z" (0x7A).
    std::vector<std::string> names = {"ab", "abc", "B", "a", "\xc3\xa9t\xc3\xa9", "z"};
    for (std::size_t i = names.size(); i < count; ++i) names.push_back(fmt::format("n{:02}", i));
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            // Plain char may be signed, and 0xC3 would then be negative and sort first instead of
            // last.
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
          });
    });
    // A fixed seed for each count keeps the shuffled input the same from run to run.
    std::shuffle(names.begin(), names.end(), std::mt19937(static_cast<unsigned>(count)));
    std::vector<MemoryRegionInventory> entries = named(names);
    sort_inventory(entries);
    std::vector<std::string> got;
    for (const MemoryRegionInventory& entry : entries) got.push_back(entry.region.name);
    EXPECT_EQ(got, expected) << count;
    EXPECT_EQ(got.front(), "B");
    EXPECT_EQ(got.back(), "\xc3\xa9t\xc3\xa9");
  }
}

TEST(InventoryHelpers, ABudgetCoveringOnlyTheFirstNameFailsAfterChargingIt) {
  std::vector<MemoryRegionInventory> entries = named({"alpha", "beta"});
  entries[1].unavailable = "gone";
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  // "alpha" takes 5 of the 8 bytes and leaves 3, too few for the 7 of "model-x". The failed charge
  // takes nothing, but the 5 bytes already charged are not given back.
  budget->remaining = 8;
  {
    BudgetScope scope(BudgetStack::Results, budget);
    EXPECT_EQ(outcome(charge_inventory_entry(entries)),
              "memory read limit exceeded: item is 7 bytes, per-item limit is 1000 bytes, 3 "
              "bytes remain");
  }
  EXPECT_EQ(budget->remaining.load(), 3u);
  // Name and model of both entries plus the 4 bytes of "gone": the reason for being unavailable is
  // charged too. The sum of 27 is an exact fit and must pass.
  budget->remaining = 5 + 7 + 4 + 7 + 4;
  {
    BudgetScope scope(BudgetStack::Results, budget);
    EXPECT_EQ(outcome(charge_inventory_entry(entries)), "ok");
  }
  EXPECT_EQ(budget->remaining.load(), 0u);
  const std::vector<RegionIdentity> regions = {entries[0].region, entries[1].region};
  // Covers the first region and the name of the second, so the charge stops at the second model
  // with 0 bytes left.
  budget->remaining = 5 + 7 + 4;
  BudgetScope scope(BudgetStack::Results, budget);
  EXPECT_EQ(outcome(charge_region_rows(regions)),
            "memory read limit exceeded: item is 7 bytes, per-item limit is 1000 bytes, 0 "
            "bytes remain");
}

}  // namespace
}  // namespace orvanta::mem::test
