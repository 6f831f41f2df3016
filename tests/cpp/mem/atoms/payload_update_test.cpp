// Payload updates on both kinds of region: no-ops that write nothing, what
// refuses an update, and a sealed update that re-seals under the same key
// and retires the region's persisted segment.
#include <gtest/gtest.h>

#include <thread>

#include "core/atom_store.h"
#include "mem/atom_fixture.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/recall/read_limits.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

// Replaces the payloads of planted atoms through update_atom_payload and checks both the answer
// and what is left in the database. Rows are planted directly, updated through Memory, then
// compared as raw column text and as fetched atoms. The memory write generation serves as a second
// witness: it must stand still on a no-op and rise on a real change. The first fixture runs its
// cases on a plaintext and a sealed region; the second is sealed throughout and adds a planted
// segment binding that a real update must remove.
PlantedAtom planted_with_payload(std::int64_t id, std::string payload) {
  PlantedAtom atom;
  atom.id = id;
  atom.text = fmt::format("atom {}", id);
  atom.payload = std::move(payload);
  return atom;
}

class PayloadUpdate : public ::testing::TestWithParam<bool> {
 protected:
  PayloadUpdate() : region_(engine_.memory(), "notes", GetParam()) {}
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  // Folds the result into one string: the error message, "updated" for true or "unchanged" for
  // false. The payload must be valid JSON text, and the region name can be overridden to test
  // other spellings.
  std::string update(std::int64_t id, std::string_view payload, std::string_view region = "notes") {
    auto updated = memory().update_atom_payload(region, id, parse_json(payload));
    if (!updated) return updated.error().message();
    return *updated ? "updated" : "unchanged";
  }
  // Takes all columns as stored, so comparing two results shows a change in any of them, including
  // the sealed bytes. A missing row makes at(0) throw.
  std::string stored_row(std::int64_t id) {
    return rows_of(core(), fmt::format("SELECT * FROM {} WHERE id = {}", region_.table(), id))
        .at(0);
  }
  // Reads through fetch_by_ids rather than SQL, so a sealed atom has to be opened with its key.
  // The text is included to show that a payload update leaves it alone.
  std::string payload_of(std::int64_t id) {
    auto fetched = memory().fetch_by_ids("notes", std::vector<std::int64_t>{id});
    EXPECT_TRUE(fetched) << fetched.error().message();
    if (!fetched || !fetched->front()) return "missing";
    std::string text;
    EXPECT_TRUE(sql::write_json_text((*fetched)[0]->payload, text));
    return (*fetched)[0]->text + " " + text;
  }

  // Must stay declared before region_: members are built in this order, and region_ is constructed
  // from engine_.memory(). It is also destroyed last.
  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_P(PayloadUpdate, AnEqualPayloadIsANoOpThatWritesNothing) {
  region_.plant(planted_with_payload(7, R"({"status":"open","n":1})"));
  const std::string before = stored_row(7);
  const std::uint64_t counter = core()->memory_write_generation().load();
  // Equality ignores the order of keys, so nothing may be written, not even the same content
  // sealed afresh.
  EXPECT_EQ(update(7, R"({"n":1,"status":"open"})"), "unchanged");
  EXPECT_EQ(stored_row(7), before);
  EXPECT_EQ(core()->memory_write_generation().load(), counter);
  // The integer 1 and the real 1.0 count as different payloads, so this is a real write. The
  // upper-case name finds the same region.
  EXPECT_EQ(update(7, R"({"n":1.0,"status":"open"})", "NOTES"), "updated");
  EXPECT_EQ(payload_of(7), R"(atom 7 {"n":1.0,"status":"open"})");
  EXPECT_EQ(update(7, "[1,2]"), "updated");
  EXPECT_EQ(payload_of(7), "atom 7 [1,2]");
}

TEST_P(PayloadUpdate, OnlyALiveMutableAtomOfTheRegionIsUpdated) {
  region_.plant(planted_with_payload(1, "{}"));
  PlantedAtom fixed = planted_with_payload(7, "{}");
  fixed.immutable = true;
  region_.plant(fixed);
  PlantedAtom expired = planted_with_payload(8, "{}");
  expired.expires_at = 1'000;
  region_.plant(expired);
  PlantedRegion other(memory(), "other", GetParam());
  other.plant(planted_with_payload(9, "{}"));
  // Atom 7 is immutable, 8 expired, 9 belongs to another region and 10 was never planted. The
  // message is the same for all four.
  for (std::int64_t id : {7, 8, 9, 10})
    EXPECT_EQ(update(id, R"({"x":1})"),
              fmt::format("atom {} is not live and mutable in region 'notes'", id));
  // Keys exist for sealed atoms alone. Atom 1 is otherwise updatable, so the erased key is the
  // sole reason for this refusal.
  if (GetParam()) {
    region_.erase_key(1);
    EXPECT_EQ(update(1, R"({"x":1})"), "atom 1 is not live and mutable in region 'notes'");
  }
  EXPECT_EQ(outcome(memory().update_atom_payload("missing", 1, parse_json("{}"))),
            "region 'missing' not found (call create_region first)");
}

TEST_P(PayloadUpdate, AnUpdateRacingARememberWaitsInsteadOfFailing) {
  region_.plant(planted_with_payload(1000, "{}"));  // clear of the ids remember takes
  // One list per thread: the writer appends to the first and the main thread to the second, so no
  // lock is needed. The first may be read only after join.
  std::vector<std::string> failures[2];
  std::thread writer([&] {
    for (int round = 0; round < 20; ++round) {
      auto stored = memory().remember(
          "notes", atom(fmt::format("r{}", round), "{}", std::vector<float>{1, 0}));
      if (!stored) failures[0].push_back(stored.error().message());
    }
  });
  for (int round = 0; round < 20; ++round) {
    // Each round writes a different number, so "unchanged" would be as much a failure as an error.
    const std::string got = update(1000, fmt::format(R"({{"round":{}}})", round));
    if (got != "updated") failures[1].push_back(got);
  }
  writer.join();
  // The message is built only if the expectation fails, so front() is never called on an empty
  // list.
  for (const auto& failed : failures) EXPECT_TRUE(failed.empty()) << failed.front();
}

// Under a request's budgets (per item 1000 bytes for a 2000-byte frame) an
// update whose atom, kind and text with the new payload, no read under them
// could return is refused before anything is written; the stored text counts
// as much as the payload. An atom of exactly the limit is stored and read
// back under the same budgets.
TEST_P(PayloadUpdate, APayloadNoReadCouldReturnIsRefusedBeforeAnythingIsWritten) {
  constexpr std::uint64_t kFrame = 2000;
  // kind "fact" (4) + text + payload; a JSON string's charge is 16 + its bytes.
  struct Case {
    std::size_t text;
    std::size_t payload_charge;
  };
  // Each case adds up to exactly 1000 with the kind: 4 + 1 + 995, 4 + 900 + 96, and 4 + 980 + 16,
  // where the payload is the empty string.
  const Case cases[] = {{1, 995}, {900, 96}, {980, 16 + 0}};
  std::int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PlantedAtom stored = planted_with_payload(++id, R"({"v":1})");
    stored.text = std::string(c.text, 't');
    region_.plant(stored);
    const std::string before = stored_row(id);
    // Builds a JSON string with the given charge: 96 gives 80 letters and 16 gives none. A charge
    // below 16 would wrap the unsigned subtraction.
    const auto payload = [&](std::size_t charge) {
      return fmt::format(R"("{}")", std::string(charge - 16, 'p'));
    };
    const std::size_t fitting = c.payload_charge;
    // Guards the table above: the literal 1001 in the expected message holds only while each case
    // sums to 1000.
    ASSERT_EQ(4 + c.text + fitting, 1000u);
    {
      // Each call gets its own scope with new budgets, and the raw row is compared after the scope
      // has closed, outside the limits.
      RequestBudgetScope scope(request_budgets(kFrame));
      EXPECT_EQ(update(id, payload(fitting + 1)),
                "atom not stored: its kind, text and payload come to 1001 bytes, above the 1000 "
                "bytes one atom may hold");
    }
    EXPECT_EQ(stored_row(id), before);
    {
      RequestBudgetScope scope(request_budgets(kFrame));
      EXPECT_EQ(update(id, payload(fitting)), "updated");
    }
    RequestBudgetScope scope(request_budgets(kFrame));
    auto fetched = memory().fetch_by_ids("notes", std::vector<std::int64_t>{id});
    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_TRUE(fetched->front());
    EXPECT_EQ((*fetched)[0]->payload.as_string().size(), fitting - 16);
  }
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, PayloadUpdate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

class SealedPayloadUpdate : public ::testing::Test {
 protected:
  SealedPayloadUpdate() : region_(engine_.memory(), "notes", true) {}
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  // The sealed value comes first and the columns are joined by '|', so the re-seal test can split
  // it from the key columns at the first bar.
  std::vector<std::string> sealed_row(std::int64_t id) {
    return rows_of(core(), fmt::format("SELECT sealed, key_slot, key_gen FROM {} WHERE id = {}",
                                       region_.table(), id));
  }
  // A persisted segment binding of the region, its key in a slot of its own.
  AtomSlotReservation plant_segment_binding() {
    WrappedKey wrapped{};
    auto key = core()->store_atom_key(900, wrapped);
    EXPECT_TRUE(key) << key.error().message();
    // Three rows bind the segment to the region: slot, generation and id. segment_rows expects to
    // count 3 before a real update and 0 after it.
    run(core(), fmt::format("INSERT INTO memory_meta (key, value) VALUES ('annseg_slot:{0}', "
                            "{1}), ('annseg_gen:{0}', {2}), ('annseg_id:{0}', 900)",
                            region_.id(), key->slot, key->generation));
    return *key;
  }
  std::int64_t segment_rows() {
    return static_cast<std::int64_t>(
        rows_of(core(), "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'").size());
  }

  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_F(SealedPayloadUpdate, AnUpdateReSealsUnderTheSameKeyAndRetiresTheSegment) {
  region_.plant(planted_with_payload(7, R"({"status":"open"})"));
  const AtomSlotReservation segment = plant_segment_binding();
  const auto before = sealed_row(7);
  const std::uint64_t counter = core()->memory_write_generation().load();

  // An equal payload must leave the sealed bytes, the segment binding and the write counter as
  // they were.
  auto same = memory().update_atom_payload("notes", 7, parse_json(R"({"status":"open"})"));
  ASSERT_TRUE(same && !*same);
  EXPECT_EQ(sealed_row(7), before);
  EXPECT_EQ(segment_rows(), 3);
  EXPECT_EQ(core()->memory_write_generation().load(), counter);

  auto changed = memory().update_atom_payload("NOTES", 7, parse_json(R"({"status":"done"})"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  const auto after = sealed_row(7);
  ASSERT_EQ(after.size(), 1u);
  // Before the first bar is the sealed value, which must differ; from the bar on are key_slot and
  // key_gen, which must not.
  EXPECT_NE(after[0].substr(0, after[0].find('|')), before[0].substr(0, before[0].find('|')));
  EXPECT_EQ(after[0].substr(after[0].find('|')), before[0].substr(before[0].find('|')))
      << "key_slot and key_gen stay";
  EXPECT_GT(core()->memory_write_generation().load(), counter);
  EXPECT_EQ(segment_rows(), 0);
  // Removing the binding rows is not enough: the segment's own key slot must be retired as well.
  EXPECT_EQ(atom_slot_record(core(), segment.slot).state, SlotState::Tombstone);

  auto fetched = memory().fetch_by_ids("notes", std::vector<std::int64_t>{7});
  ASSERT_TRUE(fetched && fetched->front()) << "the atom opens with its own key";
  EXPECT_EQ((*fetched)[0]->text, "atom 7");
  EXPECT_EQ((*fetched)[0]->payload, parse_json(R"({"status":"done"})"));
}

TEST_F(SealedPayloadUpdate, AStoredPayloadThatDoesNotParseIsReported) {
  // The stored payload has to be parsed to compare it with the new one, so a broken one is an
  // error even though the new payload is valid. Only the prefix is compared, since the parser's
  // detail follows it.
  region_.plant(planted_with_payload(7, "{bad"));
  const std::string got = outcome(memory().update_atom_payload("notes", 7, parse_json("{}")));
  EXPECT_TRUE(got.starts_with("atom 7 payload is invalid JSON: ")) << got;
}

}  // namespace
}  // namespace orvanta::mem::test
