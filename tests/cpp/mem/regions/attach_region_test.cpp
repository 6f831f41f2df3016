// Memory::attach_existing_region: the embedder's shape checked before any
// lock, the stored provenance and re-embed marks, equivalent re-attaches,
// forgotten and key-less encrypted regions, and nothing stored ever changed.
#include "mem/atom_fixture.h"

namespace orvanta::mem::test {
namespace {

// Every stored row the engine keeps about regions, for before/after checks.
std::vector<std::string> stored_state(const std::shared_ptr<DatabaseCore>& core) {
  std::vector<std::string> state = rows_of(core, "SELECT * FROM memory_regions ORDER BY id");
  for (const std::string& row : rows_of(core, "SELECT * FROM memory_meta ORDER BY key"))
    state.push_back(row);
  for (const std::string& row : rows_of(core, "SELECT id FROM memory_atoms_d2_cosine ORDER BY id"))
    state.push_back(row);
  return state;
}

class AttachExisting : public ::testing::Test {
 protected:
  void SetUp() override {
    region_.emplace(engine_.memory(), "Notes", false);
    region_->plant_range(1, 3);
    other_ = open_memory(engine_.core());
  }
  std::string attach(std::shared_ptr<Embedder> embedder, bool allow_repair = false,
                     std::string_view name = "notes") {
    return outcome(other_->attach_existing_region(name, std::move(embedder), nullptr, allow_repair));
  }
  void set_mark(const std::string& mark) {
    run(engine_.core(), "UPDATE memory_regions SET metadata = CAST('" + mark + "' AS JSONB)");
  }

  EngineOnFile engine_;
  std::optional<PlantedRegion> region_;
  std::unique_ptr<Memory> other_;
};

TEST_F(AttachExisting, the_embedders_shape_is_refused_before_any_lock_or_read) {
  const std::vector<std::string> before = stored_state(engine_.core());
  LifecycleGuard held(engine_.core());  // an attach that reached the lock would wait forever
  EXPECT_EQ(attach(shaped(0, "m")), "embedding dimension must be at least 1, got 0");
  EXPECT_EQ(attach(shaped(70000, "m")),
            "embedding dimension must be between 1 and 65535, got 70000");
  EXPECT_EQ(attach(shaped(2, "  Default ")),
            "model id 'Default' is a placeholder; supply the embedder's stable model id");
  EXPECT_EQ(attach(shaped(2, "  ")), "model id must not be empty");
  EXPECT_EQ(stored_state(engine_.core()), before);
}

TEST_F(AttachExisting, provenance_mismatches_name_both_sides) {
  const std::vector<std::string> before = stored_state(engine_.core());
  EXPECT_EQ(attach(mock(3)), "region 'notes' exists with dim 2, embedder has dim 3");
  EXPECT_EQ(attach(mock(2, EmbeddingMetric::L2)),
            "region 'notes' exists with metric cosine, embedder has l2");
  const std::string model_mismatch =
      "region 'notes' exists for model 'mock-fnv1a-bow-v1', requested 'other-model'; if its "
      "vectors really came from 'other-model' and only the label is wrong, call "
      "reclassify_region, and if they came from 'mock-fnv1a-bow-v1' and you want 'other-model', "
      "call reembed_region";
  EXPECT_EQ(attach(shaped(2, "other-model")), model_mismatch);
  EXPECT_FALSE(other_->find_attachment("notes"));
  // The same comparison against an entry that is already attached.
  auto first = mock(2);
  EXPECT_EQ(attach(first, false, "NOTES"), "ok");
  EXPECT_EQ(attach(shaped(2, "other-model")), model_mismatch);
  EXPECT_EQ(other_->find_attachment("notes")->embedder, first);
  EXPECT_EQ(stored_state(engine_.core()), before);
}

TEST_F(AttachExisting, attaching_again_keeps_the_first_embedder_and_its_entry) {
  auto first = mock(2);
  ASSERT_EQ(other_->attach_existing_region("notes", first, nullptr, false).value(), region_->id());
  const RegionAttachment entry = other_->find_attachment("notes").value();
  EXPECT_EQ(entry.max_atom_id->load(), 3);
  auto second = shaped(2, "mock-fnv1a-bow-v1");
  EXPECT_EQ(other_->attach_existing_region("Notes", second, nullptr, false).value(),
            region_->id());
  const RegionAttachment again = other_->find_attachment("notes").value();
  EXPECT_EQ(again.embedder, first);
  EXPECT_EQ(again.ann_cell, entry.ann_cell);
  EXPECT_EQ(second.use_count(), 1);
}

TEST_F(AttachExisting, a_missing_region_is_not_found_and_loses_its_stale_entry) {
  ASSERT_EQ(attach(mock(2)), "ok");
  run(engine_.core(), "DELETE FROM memory_regions");
  EXPECT_EQ(attach(mock(2)), "region 'notes' not found (call create_region first)");
  EXPECT_FALSE(other_->find_attachment("notes"));
  EXPECT_EQ(attach(mock(2), false, "absent"),
            "region 'absent' not found (call create_region first)");
}

TEST_F(AttachExisting, reembed_marks_refuse_all_but_a_resuming_reembed_in_its_repair_phase) {
  const std::string stopped =
      "region 'notes' stopped during re-embedding to '{}'; resume reembed_region before using it";
  auto stopped_for = [&](std::string_view model) {
    std::string text = stopped;
    return text.replace(text.find("{}"), 2, model);
  };
  const std::vector<std::string> before = stored_state(engine_.core());
  set_mark(mark_json("m2", "vectors"));
  EXPECT_EQ(attach(mock(2), false), stopped_for("m2"));
  EXPECT_EQ(attach(mock(2), true), stopped_for("m2"));
  set_mark(mark_json("m2", "repair"));
  EXPECT_EQ(attach(mock(2), false), stopped_for("m2"));
  EXPECT_EQ(attach(mock(2), true),
            "memory region 1 has a repair mark that disagrees with its stored provenance");
  set_mark(mark_json("mock-fnv1a-bow-v1", "repair"));
  EXPECT_EQ(attach(mock(2), false), stopped_for("mock-fnv1a-bow-v1"));
  EXPECT_FALSE(other_->find_attachment("notes"));
  EXPECT_EQ(attach(mock(2), true), "ok");
  EXPECT_TRUE(other_->find_attachment("notes"));
  run(engine_.core(), "UPDATE memory_regions SET metadata = NULL");
  EXPECT_EQ(stored_state(engine_.core()), before);
}

TEST(AttachExistingSealed, a_forgotten_region_is_refused_and_detached) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "vault", true);
  auto other = open_memory(engine.core());
  ASSERT_EQ(outcome(other->attach_existing_region("vault", mock(2), nullptr, false)), "ok");
  EXPECT_TRUE(other->find_attachment("vault")->encrypted());
  region.erase_region_key();
  const std::vector<std::string> before = rows_of(engine.core(), "SELECT * FROM memory_regions");
  auto attached = other->attach_existing_region("vault", mock(2), nullptr, false);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().kind(), MemoryError::Kind::RegionForgotten);
  EXPECT_FALSE(other->find_attachment("vault"));
  EXPECT_EQ(rows_of(engine.core(), "SELECT * FROM memory_regions"), before);
}

TEST(AttachExistingSealed, a_database_without_region_keys_cannot_attach_an_encrypted_region) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("mem.db");
  {
    auto core = region_keys_db(path, true);
    auto memory = open_memory(core);
    ASSERT_TRUE(memory->create_encrypted_region("vault", mock(2)));
  }
  DatabaseBuilder builder = orvanta::testing::fast_builder(path);
  auto core = std::move(builder).open();
  ASSERT_TRUE(core) << core.error().message();
  auto memory = open_memory(*core);
  auto attached = memory->attach_existing_region("vault", mock(2), nullptr, false);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().kind(), MemoryError::Kind::Storage);
  EXPECT_EQ(attached.error().message(),
            "per-region cryptographic erasure is not enabled for this database");
}

TEST(AttachExistingCancel, a_tripped_token_stops_before_the_lock) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", false);
  auto other = open_memory(engine.core());
  auto cancel = std::make_shared<CancelToken>();
  cancel->trip();
  EXPECT_EQ(outcome(other->attach_existing_region("notes", mock(2), cancel, false)),
            "the operation was cancelled");
  EXPECT_FALSE(other->find_attachment("notes"));
}

}  // namespace
}  // namespace orvanta::mem::test
