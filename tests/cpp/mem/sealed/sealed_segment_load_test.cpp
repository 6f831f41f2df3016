// Cold opens of an encrypted region with a persisted sealed segment, the
// database file closed and reopened between persisting and recalling: the
// load with its rehydration, every refusal (the segment retired, the state
// rebuilt with the refusal shown by the cache status, the recall still
// answering), cancellation during the load, and erasure.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "core/atom_store_access.h"
#include "core/fault_point.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle_guard.h"
#include "mem/segment_fixture.h"
#include "mem/sealed/sealed_window.h"

namespace orvanta::mem::test {
namespace {

TEST(SealedSegmentLoad, a_cold_open_loads_the_persisted_segment) {
  PersistedRegion r;
  // Eight points, so that the loaded state serves up to two newer ids.
  std::vector<std::int64_t> far;
  for (float x : {20.0f, 21.0f, 22.0f, 23.0f}) far.push_back(r.plant("far", {x, 0}));
  const std::vector<SealedHit> before = sealed_hits(r.recall());
  ASSERT_EQ(before.size(), 8u);
  const SegmentManifest manifest = r.persist();
  EXPECT_EQ(manifest.n, 8u);
  EXPECT_EQ(manifest.dim, 2u);
  EXPECT_EQ(manifest.metric_tag, 0u);  // l2
  EXPECT_EQ(manifest.chunk_count, 1u);

  r.reopen();
  EXPECT_FALSE(r.status());
  RebuildCounter rebuilds;
  EXPECT_EQ(sealed_hits(r.recall()), before);
  auto status = r.status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->loaded);
  EXPECT_EQ(status->segment_b3, manifest.segment_b3);
  EXPECT_FALSE(status->refusal);
  EXPECT_EQ(rebuilds.count, 0);

  // The loaded state serves like a rebuilt one: a newer atom (two ids past
  // the index, the segment's own id counting) is ranked exactly beside the
  // indexed ones.
  const std::int64_t a5 = r.plant("newest", {1.5f, 0});
  auto hits = r.recall();
  ASSERT_TRUE(hits) << hits.error().message();
  std::vector<std::int64_t> expected{r.a4, a5, r.a3, r.a2, r.a1};
  expected.insert(expected.end(), far.begin(), far.end());
  EXPECT_EQ(ids_of(*hits), expected);
  EXPECT_EQ((*hits)[1].distance, 0.5f);
  EXPECT_EQ(rebuilds.count, 0);
  ASSERT_TRUE(r.status());
  EXPECT_TRUE(r.status()->loaded);
}

struct RefusalCase {
  const char* name;
  // Run on the reopened database before the first recall; the atoms it
  // remembered.
  std::function<std::vector<std::int64_t>(PersistedRegion&)> spoil;
  std::function<std::string(PersistedRegion&, const SegmentKeyBinding&)> refusal;
  bool loses_a1 = false;     // the spoiling deleted a1
  bool corrupt = false;      // reported on standard error
  bool second_kind = false;  // persisted with a "note" atom beside the facts
};

std::vector<RefusalCase> refusal_cases() {
  using Added = std::vector<std::int64_t>;
  auto text = [](std::string t) {
    return [t](PersistedRegion&, const SegmentKeyBinding&) { return t; };
  };
  auto count_row = [](std::vector<std::uint8_t> value) {
    return [value](PersistedRegion& r) {
      r.put_row(0, value);
      return Added{};
    };
  };
  auto reseal = [](std::function<void(std::vector<std::uint8_t>&)> edit) {
    return [edit](PersistedRegion& r) {
      std::vector<std::uint8_t> plaintext = r.segment_plaintext();
      edit(plaintext);
      r.reseal_segment(plaintext);
      return Added{};
    };
  };
  return {
      {"an atom remembered after persisting",
       [](PersistedRegion& r) { return Added{r.plant("later", {9, 0})}; },
       text("stale: unknown=true fp_match=false filled=4/4")},
      {"a row deleted by SQL",
       [](PersistedRegion& r) {
         run(r.core(), fmt::format("DELETE FROM {} WHERE id = {}", r.table(), r.a1));
         return Added{};
       },
       text("stale: unknown=false fp_match=false filled=3/4"), true},
      {"chunk count 0", count_row({0, 0, 0, 0}), text("chunk count implausible")},
      {"chunk count 65537", count_row({1, 0, 1, 0}), text("chunk count implausible")},
      // 65536 chunks are plausible; the second is not there.
      {"chunk count 65536", count_row({0, 0, 1, 0}), text("chunk missing")},
      {"chunk count of 3 bytes", count_row({1, 0, 0}), text("chunk count malformed")},
      {"chunk count row removed",
       [](PersistedRegion& r) {
         r.put_row(0, std::nullopt);
         return Added{};
       },
       text("chunk count row missing")},
      {"chunk removed",
       [](PersistedRegion& r) {
         r.put_row(1, std::nullopt);
         return Added{};
       },
       text("chunk missing")},
      {"one stored byte altered",
       [](PersistedRegion& r) {
         std::vector<std::uint8_t> chunk = r.row(1);
         chunk[chunk.size() / 2] ^= 0x01;
         r.put_row(1, chunk);
         return Added{};
       },
       text("authenticated decryption failed"), false, true},
      {"key slot tombstoned",
       [](PersistedRegion& r) {
         const SegmentKeyBinding binding = *r.binding();
         LifecycleGuard guard(r.core());
         const AtomSlotRef item{static_cast<std::uint64_t>(binding.segment_id), binding.slot,
                                binding.generation};
         EXPECT_TRUE(r.core()->atom_store().erase_slots(std::span(&item, 1),
                                                        r.core()->key_lifecycle_counter()));
         return Added{};
       },
       [](PersistedRegion& r, const SegmentKeyBinding& binding) {
         const KeySlotRecord record = atom_slot_record(r.core(), binding.slot);
         return fmt::format("slot mismatch: state=Tombstone owner={} (want {}) gen={} (want {})",
                            record.owner, binding.segment_id, record.generation,
                            binding.generation);
       }},
      {"configuration fingerprint changed",
       reseal([](std::vector<std::uint8_t>& plaintext) { plaintext[40] ^= 0xff; }),
       text("palix config changed since the segment was built")},
      {"a kind table naming a kind twice",
       // Entries from byte 68: [4]"fact"[0] [4]"note"[1]; the second becomes
       // "fact" too.
       reseal([](std::vector<std::uint8_t>& plaintext) {
         ASSERT_EQ(std::string(plaintext.begin() + 84, plaintext.begin() + 88), "note");
         std::copy_n("fact", 4, plaintext.begin() + 84);
       }),
       text("inner parse/decode failed"), false, false, true},
  };
}

TEST(SealedSegmentLoad, refused_segments_are_retired_and_the_recall_answers_from_a_rebuild) {
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    PersistedRegion r;
    std::vector<std::int64_t> expected{r.a4, r.a3, r.a2};
    if (!c.loses_a1) expected.push_back(r.a1);
    // Beyond every other distance.
    if (c.second_kind) expected.push_back(r.plant("noted", {50, 0}, "note"));
    r.persist();
    r.reopen();
    const SegmentKeyBinding binding = *r.binding();
    for (std::int64_t added : c.spoil(r)) expected.push_back(added);
    const std::string refusal = c.refusal(r, binding);

    ::testing::internal::CaptureStderr();
    const std::vector<std::int64_t> recalled = r.recalled_ids();
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(recalled, expected);
    EXPECT_EQ(diagnostics,
              c.corrupt ? fmt::format("orvanta-mem: sealed ANN segment for region {} failed "
                                      "authenticated decryption (corrupt); rebuilding from scan\n",
                                      r.region_id())
                        : "");
    auto status = r.status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->loaded);
    EXPECT_EQ(status->refusal, refusal);
    // Retired: no binding, no tree, the segment key no longer live.
    EXPECT_FALSE(r.binding());
    EXPECT_FALSE(r.tree_exists());
    const KeySlotRecord slot = atom_slot_record(r.core(), binding.slot);
    EXPECT_FALSE(slot.state == SlotState::Live &&
                 slot.owner == static_cast<std::uint64_t>(binding.segment_id));
    // The next recall neither loads nor rebuilds.
    RebuildCounter rebuilds;
    EXPECT_EQ(r.recalled_ids(), expected);
    EXPECT_EQ(rebuilds.count, 0);
    ASSERT_TRUE(r.status());
    EXPECT_EQ(r.status()->refusal, refusal);
  }
}

TEST(SealedSegmentLoad, a_cancel_during_the_load_refuses_nothing_and_retires_nothing) {
  PersistedRegion r;
  r.persist();
  r.reopen();
  // A segment that would be refused as stale.
  run(r.core(), fmt::format("DELETE FROM {} WHERE id = {}", r.table(), r.a1));
  auto token = std::make_shared<CancelToken>();
  {
    ScopedFaultHook trip([&](std::string_view point) -> std::optional<IoError> {
      if (point == "sealed_segment_load.chunks_read") token->trip();
      return std::nullopt;
    });
    EXPECT_EQ(outcome(r.recall(10, token)), "the operation was cancelled");
  }
  EXPECT_TRUE(r.binding());
  EXPECT_TRUE(r.tree_exists());
  EXPECT_FALSE(r.status());
  EXPECT_EQ(r.recalled_ids(), (std::vector<std::int64_t>{r.a4, r.a3, r.a2}));
  ASSERT_TRUE(r.status());
  EXPECT_EQ(r.status()->refusal, "stale: unknown=false fp_match=false filled=3/4");
}

TEST(SealedSegmentLoad, a_forgotten_atom_never_comes_back) {
  PersistedRegion r;
  r.persist();
  r.reopen();
  ASSERT_EQ(r.recalled_ids(), (std::vector<std::int64_t>{r.a4, r.a3, r.a2, r.a1}));
  ASSERT_TRUE(r.status()->loaded);
  ASSERT_TRUE(r.memory().forget("r", std::span(&r.a4, 1), true));
  const std::vector<std::int64_t> left{r.a3, r.a2, r.a1};
  for (int round = 0; round < 2; ++round) EXPECT_EQ(r.recalled_ids(), left) << round;
  // Persisted again and loaded after a reopen: still gone.
  r.persist();
  r.reopen();
  EXPECT_EQ(r.recalled_ids(), left);
  EXPECT_TRUE(r.status()->loaded);
}

// The load's scan reads every atom's key live, so the loaded state knows
// them all live (a recall then reads no key for them, where one would read
// only its window's: here the facts'), until a key is erased: that atom is
// still dropped.
TEST(SealedSegmentLoad, the_loaded_atoms_are_known_live_until_a_key_is_erased) {
  PersistedRegion r;
  std::vector<std::int64_t> notes;
  for (int i = 0; i < 100; ++i)
    notes.push_back(r.plant(fmt::format("note {}", i), {50.0f + i, 0}, "note"));
  r.persist();
  r.reopen();
  RecallQuery facts = RecallSet::query(1, kSegmentNearest);
  facts.kinds = {"fact"};
  ASSERT_EQ(sealed_ids(r.memory().recall_query("r", facts, true, true, nullptr, nullptr)),
            (std::vector<std::int64_t>{r.a4}));
  ASSERT_TRUE(r.status()->loaded);
  const auto attachment = r.memory().attachment("r");
  ASSERT_TRUE(attachment);
  const auto known_live = [&] {
    std::shared_lock<std::shared_mutex> lock(attachment->ann_cell->lock);
    const auto* state = dynamic_cast<const SealedAnnCache*>(attachment->ann_cell->state.get());
    if (state == nullptr) return std::ptrdiff_t{-1};
    std::lock_guard<std::mutex> memo(state->key_live_lock);
    if (!state->key_live.stamp) return std::ptrdiff_t{0};
    return std::count(state->key_live.live.begin(), state->key_live.live.end(), 1);
  };
  EXPECT_EQ(known_live(), 104);

  auto connection = connect(r.core());
  auto key = connection.query(
      fmt::format("SELECT key_slot, key_gen FROM {} WHERE id = {}", r.table(), r.a3));
  ASSERT_TRUE(key && key->rows.size() == 1);
  const AtomSlotRef item{static_cast<std::uint64_t>(r.a3),
                         static_cast<std::uint32_t>(key->rows[0][0].as_integer()),
                         static_cast<std::uint64_t>(key->rows[0][1].as_integer())};
  {
    LifecycleGuard guard(r.core());
    ASSERT_TRUE(r.core()->atom_store().erase_slots(std::span(&item, 1),
                                                   r.core()->key_lifecycle_counter()));
  }
  RebuildCounter rebuilds;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(sealed_ids(r.recall(4)), (std::vector<std::int64_t>{r.a4, r.a2, r.a1, notes[0]}))
        << round;
  }
  EXPECT_EQ(rebuilds.count, 0);  // the loaded state served throughout
  EXPECT_TRUE(r.status()->loaded);
}

}  // namespace
}  // namespace orvanta::mem::test
