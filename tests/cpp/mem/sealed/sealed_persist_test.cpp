// Memory::persist_ann_index: the encrypted region's segment (its content
// fingerprint, kind table, replacement of the previous segment and clean-up
// after a failed write) and the plaintext region's SQL segment, with the
// cache status read of both.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <set>

#include "core/atom_store_access.h"
#include "core/fault_point.h"
#include "mem/atom_fixture.h"
#include "mem/sealed/sealed_segments.h"
#include "mem/segment_fixture.h"

namespace orvanta::mem::test {
namespace {

// Fails the named fault point with "injected at <point>".
ScopedFaultHook fail_segment_point(std::string failing) {
  return ScopedFaultHook([failing](std::string_view reached) -> std::optional<IoError> {
    if (reached != failing) return std::nullopt;
    return IoError::custom(IoErrorKind::Other, "injected at " + failing);
  });
}

std::size_t live_atom_slots(const std::shared_ptr<DatabaseCore>& core) {
  auto live = core->atom_store().live_slots();
  EXPECT_TRUE(live) << live.error().message();
  return live ? live->size() : 0;
}

TEST(SealedPersist, a_region_without_live_keys_has_nothing_to_persist) {
  PersistedRegion r;
  // Every slot moved past its row: no key is live.
  run(r.core(), fmt::format("UPDATE {} SET key_gen = key_gen - 1", r.table()));
  EXPECT_EQ(outcome(r.memory().persist_ann_index("r")),
            "nothing to persist: the sealed region has no live atoms");
  EXPECT_FALSE(r.binding());
  EXPECT_FALSE(r.tree_exists());
  EXPECT_EQ(outcome(r.memory().persist_ann_index("absent")),
            "region 'absent' not found (call create_region first)");
}

TEST(SealedPersist, the_fingerprint_follows_the_rows_and_each_persist_replaces_the_last) {
  PersistedRegion r;
  SegmentManifest last = r.persist();
  // The same rows give the same fingerprint under a fresh key.
  SegmentKeyBinding last_binding = *r.binding();
  const SegmentManifest again = r.persist();
  EXPECT_EQ(again.content_fingerprint, last.content_fingerprint);
  EXPECT_NE(again.segment_b3, last.segment_b3);
  struct Change {
    const char* name;
    std::function<void(PersistedRegion&)> apply;
    std::uint64_t points;
    std::size_t live_keys;  // the atoms' and the segment's
  };
  const std::vector<Change> changes = {
      {"confidence",
       [](PersistedRegion& p) {
         run(p.core(),
             fmt::format("UPDATE {} SET confidence = 0.5 WHERE id = {}", p.table(), p.a1));
       },
       4, 5},
      {"expires_at",
       [](PersistedRegion& p) {
         run(p.core(), fmt::format("UPDATE {} SET expires_at = TIMESTAMP '2999-01-01 00:00:00' "
                                   "WHERE id = {}",
                                   p.table(), p.a2));
       },
       4, 5},
      {"row added", [](PersistedRegion& p) { p.plant("added", {7, 0}); }, 5, 6},
      // Deleted behind the engine's back: the atom's key stays live.
      {"row removed",
       [](PersistedRegion& p) {
         run(p.core(), fmt::format("DELETE FROM {} WHERE id = {}", p.table(), p.a3));
       },
       4, 6},
  };
  last = again;
  last_binding = *r.binding();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(r);
    const SegmentManifest next = r.persist();
    EXPECT_NE(next.content_fingerprint, last.content_fingerprint);
    EXPECT_EQ(next.n, change.points);
    // The previous segment was retired: its key slot no longer holds its
    // key, one tree is left, and the binding names the new segment.
    const KeySlotRecord old_slot = atom_slot_record(r.core(), last_binding.slot);
    EXPECT_FALSE(old_slot.state == SlotState::Live &&
                 old_slot.owner == static_cast<std::uint64_t>(last_binding.segment_id));
    const SegmentKeyBinding binding = *r.binding();
    EXPECT_GT(binding.segment_id, last_binding.segment_id);
    EXPECT_TRUE(r.tree_exists());
    EXPECT_EQ(live_atom_slots(r.core()), change.live_keys);
    last = next;
    last_binding = binding;
  }
}

// A cached state made from exactly the rows the region holds (the same
// content fingerprint) is persisted as it is, without a build; its segment
// plaintext is byte for byte what a build from the rows gives. A state with
// a newer row outside it does not qualify.
TEST(SealedPersist, a_fresh_cached_state_is_persisted_without_a_build) {
  PersistedRegion r;
  r.recalled_ids();  // the state built beside the recall (waited for)
  SealedPersistTrace trace;
  {
    ScopedSealedPersistTrace scope(trace);
    r.persist();
  }
  EXPECT_EQ(trace.reused, 1u);
  const std::vector<std::uint8_t> from_cache = r.segment_plaintext();
  r.reopen();  // an empty cell: the next persist builds from the rows
  {
    ScopedSealedPersistTrace scope(trace);
    r.persist();
  }
  EXPECT_EQ(trace.reused, 1u);
  EXPECT_EQ(r.segment_plaintext(), from_cache);
  r.recalled_ids();  // the persisted segment loaded into the cell
  r.plant("newer", {7, 0});  // the state carried forward, the row outside its index
  {
    ScopedSealedPersistTrace scope(trace);
    EXPECT_EQ(r.persist().n, 5u);
  }
  EXPECT_EQ(trace.reused, 1u);
  r.recalled_ids();
  {
    ScopedSealedPersistTrace scope(trace);
    r.persist();
  }
  EXPECT_EQ(trace.reused, 2u);  // built again beside the recall, from all five rows
}

TEST(SealedPersist, kinds_are_coded_by_first_appearance_in_id_order) {
  PersistedRegion r;  // four facts
  r.plant("one piece of evidence", {6, 0}, "evidence");
  r.plant("one more fact", {7, 0}, "fact");
  r.persist();
  const std::vector<std::uint8_t> plaintext = r.segment_plaintext();
  ASSERT_GT(plaintext.size(), 68u);
  std::vector<std::pair<std::string, std::uint32_t>> kinds;
  const auto u32_at = [&](std::size_t at) {
    return static_cast<std::uint32_t>(plaintext[at] | plaintext[at + 1] << 8 |
                                      plaintext[at + 2] << 16 | plaintext[at + 3] << 24);
  };
  std::size_t at = 68;
  for (std::uint32_t i = 0; i < u32_at(64); ++i) {
    const std::uint32_t length = u32_at(at);
    std::string name(plaintext.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     plaintext.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    kinds.emplace_back(std::move(name), u32_at(at + 4 + length));
    at += 8 + length;
  }
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::uint32_t>>{{"fact", 0},
                                                                        {"evidence", 1}}));
}

TEST(SealedPersist, a_failed_chunk_write_leaves_no_key_tree_or_binding) {
  PersistedRegion r;
  r.persist();
  const SegmentKeyBinding previous = *r.binding();
  {
    auto hook = fail_segment_point("memory.segment_chunk");
    EXPECT_EQ(outcome(r.memory().persist_ann_index("r")),
              "I/O error: injected at memory.segment_chunk");
  }
  EXPECT_FALSE(r.binding());
  EXPECT_FALSE(r.tree_exists());
  EXPECT_EQ(live_atom_slots(r.core()), 4u);  // the atoms' keys only
  const KeySlotRecord old_slot = atom_slot_record(r.core(), previous.slot);
  EXPECT_FALSE(old_slot.state == SlotState::Live &&
               old_slot.owner == static_cast<std::uint64_t>(previous.segment_id));
  // The region answers from a rebuild, and persists again.
  r.reopen();
  EXPECT_EQ(r.recalled_ids(), (std::vector<std::int64_t>{r.a4, r.a3, r.a2, r.a1}));
  EXPECT_FALSE(r.status()->loaded);
  EXPECT_EQ(r.persist().n, 4u);
}

TEST(SealedPersist, a_plaintext_region_persists_its_sql_index) {
  auto core = memory_db();
  auto memory = open_memory(core);
  ASSERT_TRUE(memory->create_region("p", l2_embedder(2)));
  for (float x : {1.0f, 2.0f, 3.0f})
    ASSERT_TRUE(memory->remember("p", atom("plain", "{}", std::vector<float>{x, 0})));
  auto manifest = memory->persist_ann_index("p");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->n, 3u);
  EXPECT_EQ(manifest->dim, 2u);
  EXPECT_EQ(manifest->metric_tag, 0u);
  auto status = memory->ann_cache_status("p");
  ASSERT_TRUE(status) << status.error().message();
  auto connection = connect(core);
  auto sql_status = connection.ann_cache_status(memory->attachment("p")->atom_table, "embedding");
  ASSERT_TRUE(sql_status);
  ASSERT_EQ(status->has_value(), sql_status->has_value());
  if (*status) {
    EXPECT_EQ((*status)->loaded, (*sql_status)->loaded);
    EXPECT_EQ((*status)->generation, (*sql_status)->generation);
  }
}

}  // namespace
}  // namespace orvanta::mem::test
