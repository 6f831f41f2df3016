// The tree tally of an encrypted region, whose rows count only while their
// atom key is live, against the statements after each change to the rows or
// to the keys they are bound to; and how many keys a count after a write
// reads again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/atom_store_access.h"
#include "core/fault_point.h"
#include "core/file_bytes.h"
#include "mem/lifecycle/region_tally_fixture.h"

namespace orvanta::mem::test {
namespace {

class KeyedTreeTally : public RegionTreeTally {
 protected:
  // Atoms 1..`last` of the region: odd ids, among even ids of the other
  // region in the same leaves; some long expired, some expiring far ahead.
  void plant_both(std::int64_t last) {
    std::vector<PlantedAtom> mine, other;
    for (std::int64_t id = 1; id <= last; ++id) {
      PlantedAtom atom = planted(id);
      atom.text = tally_text(id);
      if (id % 17 == 0) atom.expires_at = 1;
      if (id % 13 == 0) atom.expires_at = kFarFuture + id;
      (id % 2 == 1 ? mine : other).push_back(atom);
    }
    region_.plant_all(mine);
    beside_.plant_all(other);
  }

  const std::string& key_store() { return engine_.core()->atom_store().path(); }
};

INSTANTIATE_TEST_SUITE_P(Encrypted, KeyedTreeTally, ::testing::Values(true));

TEST_P(KeyedTreeTally, EveryKeyChangeIsSeenWhileUnchangedSubtreesAreKept) {
  plant_both(800);
  expect_same("planted");
  expect_same("again, answered whole");

  std::vector<std::uint8_t> before_erasure;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"one row touched", [&] { sql("UPDATE {t} SET access_count = 1 WHERE id = 301"); }},
      // The engine writes the new keys into the store file itself.
      {"atoms added", [&] { region_.plant_range(2001, 2010); }},
      {"expiry set, cleared and passed",
       [&] {
         sql("UPDATE {t} SET expires_at = {far} WHERE id = 5; UPDATE {t} SET expires_at = NULL "
             "WHERE id = 17; UPDATE {t} SET expires_at = CAST(2 AS TIMESTAMP) WHERE id = 7");
       }},
      {"key erased under a row that stays", [&] { region_.erase_key(9); }},
      {"erased key's slot bound to a new atom",
       [&] {
         const std::int64_t slot = integer_of(fmt::format(
             "SELECT key_slot FROM {} WHERE id = 11", region_.table()));
         region_.erase_key(11);
         region_.plant(planted(2011));
         EXPECT_EQ(atom_slot_record(engine_.core(), static_cast<std::uint32_t>(slot)).owner,
                   2011u);
       }},
      {"row bound to an earlier generation of its key",
       [&] { sql("UPDATE {t} SET key_gen = key_gen - 1 WHERE id = 13"); }},
      {"forgotten",
       [&] {
         const std::int64_t ids[] = {21, 23, 2001};
         ASSERT_TRUE(maintenance_.forget("r", ids, false));
       }},
      {"rolled back",
       [&] {
         sql("BEGIN; UPDATE {t} SET key_gen = key_gen + 1 WHERE id < 400; DELETE FROM {t} WHERE "
             "id > 600; ROLLBACK");
       }},
      {"key erased after the store was copied",
       [&] {
         before_erasure = orvanta::testing::read_file(key_store());
         region_.erase_key(25);
       }},
      // The copy still holds atom 25's key live: the statements count it again.
      {"store replaced by that copy",
       [&] {
         const std::string copy = key_store() + ".copy";
         orvanta::testing::write_file(copy, before_erasure);
         std::filesystem::rename(copy, key_store());
       }},
  };
  for (const Step& step : steps) {
    step.change();
    expect_same(step.what);
  }
  EXPECT_EQ(maintenance_.count_region("r").value_or(0), live_by_statements(now_micros()));

  // A key that cannot be read fails the count as it fails the statements.
  sql("UPDATE {t} SET access_count = 2 WHERE id = 301");
  ScopedFaultHook broken([](std::string_view point) -> std::optional<IoError> {
    if (point == "key_slot.read_record") return IoError::from_errno(EIO);
    return std::nullopt;
  });
  EXPECT_FALSE(tally().has_value());
  auto connection = connect(engine_.core());
  auto by_statements = count_live_key_slots(*engine_.core(), connection, region_.id(),
                                            region_.table(), now_micros(), {});
  auto counted = maintenance_.count_region("r");
  ASSERT_FALSE(by_statements.has_value());
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().message(), by_statements.error().message());
}

TEST_P(KeyedTreeTally, ACountAfterAWriteReadsTheKeysOfTheWrittenLeavesOnly) {
  plant_both(1200);
  ASSERT_TRUE(maintenance_.count_region("r"));
  // Key records checked by the count after `change`.
  const auto keys_read = [&](const std::function<void()>& change) {
    change();
    int read = 0;
    Result<std::uint64_t, MemoryError> counted = 0;
    {
      ScopedFaultHook count_reads([&](std::string_view point) -> std::optional<IoError> {
        if (point == "key_slot.read_record") ++read;
        return std::nullopt;
      });
      counted = maintenance_.count_region("r");
    }
    EXPECT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(counted.value_or(0), live_by_statements(now_micros()));
    return read;
  };
  // A leaf holds about six rows, three of the region; all 600 were read first.
  EXPECT_LE(keys_read([&] { sql("UPDATE {t} SET access_count = 1 WHERE id = 601"); }), 8);
  EXPECT_LE(keys_read([&] { region_.plant(planted(1201)); }), 8);
  EXPECT_LE(keys_read([&] { sql("DELETE FROM {t} WHERE id = 301"); }), 8);
}

}  // namespace
}  // namespace orvanta::mem::test
