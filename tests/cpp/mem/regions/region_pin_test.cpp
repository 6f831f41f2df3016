// Resolving a region name to its attachment, pinning it and revalidating it
// against the stored row: not found against not attached, stale entries and
// the detach that keeps a re-created region's entry, attachment copies
// outliving a detach, one table of stored-row tampering, and cancellation
// while waiting for the key-lifecycle lock.
#include <chrono>
#include <thread>

#include "core/region_store_access.h"
#include "mem/atom_fixture.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"

namespace orvanta::mem::test {
namespace {

// A cache state that only says it exists.
struct MarkerState final : AnnCacheState {
  bool holds_any(const std::unordered_set<std::int64_t>&) const override { return false; }
};

TEST(RegionResolution, a_region_attached_in_one_handle_is_not_attached_in_another) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", false);
  auto second = open_memory(engine.core());
  EXPECT_EQ(outcome(second->attachment("notes")),
            "region 'notes' exists but is not attached to an embedder in this engine (call "
            "attach_existing_region first)");
  EXPECT_EQ(second->attachment("notes").error().kind(), MemoryError::Kind::RegionNotAttached);
  EXPECT_EQ(outcome(second->attachment("absent")),
            "region 'absent' not found (call create_region first)");
  ASSERT_TRUE(second->create_region("NOTES", mock(2)));
  auto resolved = second->attachment(fold_region_name("NoTeS"));
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->region_id, region.id());
  EXPECT_EQ(resolved->atom_table, "memory_atoms_d2_cosine");
  EXPECT_EQ(*resolved->model_id, "mock-fnv1a-bow-v1");
}

TEST(RegionResolution, a_detach_with_the_old_id_leaves_a_recreated_region_alone) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", false);
  run(engine.core(), "DELETE FROM memory_regions");
  auto recreated = engine.memory().create_region("notes", mock(2));
  ASSERT_TRUE(recreated);
  ASSERT_NE(*recreated, region.id());
  EXPECT_EQ(engine.memory().detach_region("notes", region.id()), nullptr);
  ASSERT_TRUE(engine.memory().find_attachment("notes"));
  EXPECT_EQ(engine.memory().find_attachment("notes")->region_id, *recreated);
  auto detached = engine.memory().detach_region("notes", std::nullopt);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->region_id, *recreated);
  EXPECT_FALSE(engine.memory().find_attachment("notes"));
}

TEST(RegionResolution, a_copy_held_across_a_detach_finds_the_cell_empty_and_keeps_its_keys) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "vault", true);
  RegionAttachment held = engine.memory().attachment("vault").value();
  {
    std::unique_lock<std::shared_mutex> write(held.ann_cell->lock);
    held.ann_cell->state = std::make_unique<MarkerState>();
  }
  const std::weak_ptr<const SecretKey32> key = held.atom_wrap_key;
  const SecretKey32 before = *held.atom_wrap_key;

  auto detached = engine.memory().detach_region("vault", region.id());
  ASSERT_NE(detached, nullptr);
  EXPECT_NE(detached->cache, nullptr);
  EXPECT_EQ(held.ann_cell->state, nullptr);
  detached.reset();
  ASSERT_FALSE(key.expired());
  EXPECT_TRUE(std::equal(before.span().begin(), before.span().end(),
                         held.atom_wrap_key->span().begin()));
  held.atom_wrap_key.reset();
  EXPECT_TRUE(key.expired());
  EXPECT_EQ(outcome(engine.memory().attachment("vault")).rfind("region 'vault' exists but", 0),
            0u);
}

TEST(RegionResolution, a_resolve_racing_an_attach_never_misses_a_finished_attach) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", false);
  auto second = open_memory(engine.core());
  for (int round = 0; round < 20; ++round) {
    second->detach_region("notes", std::nullopt);
    std::atomic<bool> attached{false};
    std::thread attacher([&] {
      ASSERT_TRUE(second->create_region("notes", mock(2)));
      attached.store(true);
    });
    bool resolved = false;
    while (!resolved) {
      const bool after_attach = attached.load();
      auto found = second->attachment("notes");
      if (found) {
        EXPECT_EQ(found->region_id, region.id());
        resolved = true;
      } else {
        ASSERT_EQ(found.error().kind(), MemoryError::Kind::RegionNotAttached);
        ASSERT_FALSE(after_attach) << "an attach that had returned was not seen";
      }
    }
    attacher.join();
  }
}

struct Tamper {
  const char* label;
  bool encrypted;
  std::string sql;  // run against memory_regions; $ID is the region id
  std::string expected;
  bool stays_attached;
};

class Revalidation : public ::testing::TestWithParam<Tamper> {};

TEST_P(Revalidation, stored_row_changes_are_refused_and_only_a_vanished_region_is_detached) {
  const Tamper& t = GetParam();
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "r", t.encrypted);
  const RegionAttachment attachment = engine.memory().attachment("r").value();
  std::string sql = t.sql;
  if (auto at = sql.find("$ID"); at != std::string::npos)
    sql.replace(at, 3, std::to_string(region.id()));
  if (!sql.empty()) run(engine.core(), sql);

  std::string expected = t.expected;
  if (auto at = expected.find("$STORE"); at != std::string::npos)
    expected.replace(at, 6, engine.core()->region_store().path());
  auto pinned = engine.memory().pin_region("r", attachment, nullptr);
  EXPECT_EQ(outcome(pinned), expected);
  EXPECT_EQ(engine.memory().find_attachment("r").has_value(), t.stays_attached);
  EXPECT_EQ(engine.core()->region_in_use(static_cast<std::uint64_t>(region.id())), bool(pinned));
  pinned = std::unexpected(interrupted_error());
  EXPECT_FALSE(engine.core()->region_in_use(static_cast<std::uint64_t>(region.id())));
}

const std::string kNotFound = "region 'r' not found (call create_region first)";
const std::string kStopped =
    "region 'r' stopped during re-embedding to 'm2'; resume reembed_region before using it";

INSTANTIATE_TEST_SUITE_P(
    StoredRow, Revalidation,
    ::testing::Values(
        Tamper{"unchanged", false, "", "ok", true},
        Tamper{"unchanged_sealed", true, "", "ok", true},
        Tamper{"row_gone", false, "DELETE FROM memory_regions WHERE id = $ID", kNotFound, false},
        Tamper{"renamed", false, "UPDATE memory_regions SET name = 'other' WHERE id = $ID",
               kNotFound, false},
        Tamper{"mode_flipped", true, "UPDATE memory_regions SET encrypted = 0 WHERE id = $ID",
               kNotFound, false},
        Tamper{"dim_large", false, "UPDATE memory_regions SET embedding_dim = 70000 WHERE id = $ID",
               "stored embedding_dim out of range", true},
        Tamper{"dim_negative", false, "UPDATE memory_regions SET embedding_dim = -1 WHERE id = $ID",
               "stored embedding_dim out of range", true},
        Tamper{"metric_upper", false,
               "UPDATE memory_regions SET embedding_metric = 'L2' WHERE id = $ID",
               "unknown stored metric 'L2'", true},
        Tamper{"reembedded", false,
               "UPDATE memory_regions SET model_id = 'm2', embedding_dim = 3 WHERE id = $ID",
               "region 'r' was re-embedded to 'm2' (3 dim) while this handle was in use; "
               "re-attach it before reading or writing again",
               true},
        Tamper{"mark_vectors", false,
               "UPDATE memory_regions SET metadata = CAST('" + mark_json("m2", "vectors") +
                   "' AS JSONB) WHERE id = $ID",
               kStopped, true},
        Tamper{"mark_repair_disagrees", false,
               "UPDATE memory_regions SET metadata = CAST('" + mark_json("m2", "repair") +
                   "' AS JSONB) WHERE id = $ID",
               "memory region 1 has a repair mark that disagrees with its stored provenance", true},
        Tamper{"mark_repair_agrees", false,
               "UPDATE memory_regions SET metadata = CAST('" +
                   mark_json("mock-fnv1a-bow-v1", "repair") + "' AS JSONB) WHERE id = $ID",
               "region 'r' stopped during re-embedding to 'mock-fnv1a-bow-v1'; resume "
               "reembed_region before using it",
               true},
        Tamper{"metadata_unreadable", false,
               "UPDATE memory_regions SET metadata = CAST('[1]' AS JSONB) WHERE id = $ID",
               "memory region metadata must be a JSON object", true},
        Tamper{"rsk_slot_null", true, "UPDATE memory_regions SET rsk_slot = NULL WHERE id = $ID",
               kNotFound, false},
        // The slot moved past the row: the region key was erased.
        Tamper{"rsk_gen_behind_the_slot", true,
               "UPDATE memory_regions SET rsk_gen = rsk_gen - 1 WHERE id = $ID", kNotFound, false},
        // The row past the slot: the store is not this database's, which
        // says nothing of the region.
        Tamper{"rsk_gen_ahead_of_the_slot", true,
               "UPDATE memory_regions SET rsk_gen = rsk_gen + 1 WHERE id = $ID",
               "region key store is corrupt: slot 0 of the region key store '$STORE' is at "
               "generation 1, before 2, but region 'r' is bound to it: the store is not the one "
               "that holds this database's keys (an older copy, or one made after them); put "
               "back the matching store",
               true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RevalidationMarks, the_repair_phase_passes_only_callers_that_allow_it) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "r", false);
  const RegionAttachment attachment = engine.memory().attachment("r").value();
  auto revalidate = [&](bool allow_repair) {
    auto connection = connect(engine.core());
    LifecycleGuard guard(engine.core());
    return outcome(engine.memory().revalidate_region(connection, attachment, "r", allow_repair));
  };
  auto set = [&](const std::string& mark) {
    run(engine.core(), "UPDATE memory_regions SET metadata = CAST('" + mark + "' AS JSONB)");
  };
  set(mark_json("mock-fnv1a-bow-v1", "repair"));
  EXPECT_EQ(revalidate(true), "ok");
  EXPECT_EQ(revalidate(false).rfind("region 'r' stopped during re-embedding", 0), 0u);
  set(mark_json("m2", "vectors"));
  EXPECT_EQ(revalidate(true), kStopped);
  set(mark_json("m2", "repair"));
  EXPECT_EQ(revalidate(true),
            "memory region 1 has a repair mark that disagrees with its stored provenance");
}

TEST(RevalidationKeys, an_erased_region_key_is_a_vanished_region) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "vault", true);
  const RegionAttachment attachment = engine.memory().attachment("vault").value();
  region.erase_region_key();
  EXPECT_EQ(outcome(engine.memory().pin_region("vault", attachment, nullptr)),
            "region 'vault' not found (call create_region first)");
  EXPECT_FALSE(engine.memory().find_attachment("vault"));
}

TEST(RegionPin, a_cancel_while_waiting_for_the_lock_gives_the_count_back) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "r", false);
  const RegionAttachment attachment = engine.memory().attachment("r").value();
  auto cancel = std::make_shared<CancelToken>();
  std::string result;
  std::optional<LifecycleGuard> held(std::in_place, engine.core());
  std::thread pinner([&] { result = outcome(engine.memory().pin_region("r", attachment, cancel)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel->trip();
  held.reset();
  pinner.join();
  EXPECT_EQ(result, "the operation was cancelled");
  EXPECT_FALSE(engine.core()->region_in_use(static_cast<std::uint64_t>(region.id())));
  EXPECT_EQ(outcome(engine.memory().pin_region("r", attachment, cancel)),
            "the operation was cancelled");
}

}  // namespace
}  // namespace orvanta::mem::test
