// The repairs of Memory::open: region key slots that no region row binds
// are erased, and idempotency records whose atoms are gone are deleted.
#include "mem/regions/open_repairs.h"

#include "core/region_store.h"
#include "crypto/key_wrap.h"
#include "mem/engine_fixture.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/reembed_mark.h"

namespace orvanta::mem::test {
namespace {

using testing::ScratchDir;

class OpenKeyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    core_ = region_keys_db(dir_.file("keys.db"), true);
    ASSERT_NE(core_, nullptr);
    ASSERT_NE(open_memory(core_), nullptr);
  }

  // A live slot for `region_id`, as an interrupted creation leaves it.
  RegionSlotReservation reserve(std::uint64_t region_id) {
    WrappedKey wrapped{};
    wrapped.fill(static_cast<std::uint8_t>(region_id));
    auto reserved = core_->reserve_region_slot(region_id, wrapped);
    EXPECT_TRUE(reserved) << reserved.error().message();
    return *reserved;
  }

  void insert_row(std::int64_t id, const std::string& slot, const std::string& generation) {
    run(core_,
        "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
        "encrypted, rsk_slot, rsk_gen, created_at) VALUES (" +
            std::to_string(id) + ", 'r" + std::to_string(id) + "', 4, 'cosine', 'm', 1, " + slot +
            ", " + generation + ", CURRENT_TIMESTAMP)");
  }

  std::vector<std::uint64_t> live_owners() {
    auto live = core_->region_slots();
    EXPECT_TRUE(live);
    std::vector<std::uint64_t> owners;
    for (const RegionSlotEntry& entry : *live) owners.push_back(entry.region_id);
    return owners;
  }

  ScratchDir dir_;
  std::shared_ptr<DatabaseCore> core_;
};

TEST_F(OpenKeyCheck, live_slots_that_no_row_binds_at_their_generation_are_erased) {
  const auto kept = reserve(1);
  insert_row(1, std::to_string(kept.slot), std::to_string(kept.generation));
  const auto other_generation = reserve(2);
  insert_row(2, std::to_string(other_generation.slot),
             std::to_string(other_generation.generation - 1));
  const auto other_slot = reserve(3);
  insert_row(3, std::to_string(other_slot.slot + 100), std::to_string(other_slot.generation));
  const auto null_generation = reserve(4);
  insert_row(4, std::to_string(null_generation.slot), "NULL");
  reserve(5);  // no row at all
  const auto out_of_range = reserve(6);
  insert_row(6, "4294967296", std::to_string(out_of_range.generation));
  ASSERT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));

  // Called alone: the rest of the open refuses the out-of-range rsk_slot,
  // which the key check only passes over.
  ASSERT_EQ(outcome(check_encrypted_region_keys(core_)), "ok");
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1}));
}

// A row of the slot's region bound past the slot's generation: the store is
// behind the rows, and the check refuses it without erasing anything.
TEST_F(OpenKeyCheck, a_row_ahead_of_its_live_slot_refuses_the_store_and_erases_nothing) {
  reserve(1);  // no row at all
  const auto ahead = reserve(2);
  insert_row(2, std::to_string(ahead.slot), std::to_string(ahead.generation + 1));
  EXPECT_EQ(outcome(check_encrypted_region_keys(core_)),
            "region key store is corrupt: slot 1 of the region key store '" +
                dir_.file("keys.db") +
                ".orvanta-regions' is at generation 1, before 2, but region 'r2' is bound to it: "
                "the store is not the one that holds this database's keys (an older copy, or one "
                "made after them); put back the matching store");
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(OpenKeyCheck, negative_generation_fails_the_open_but_only_when_a_slot_is_live) {
  run(core_,
      "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
      "encrypted, rsk_slot, rsk_gen, created_at) VALUES (-4, 'neg', 4, 'cosine', 'm', 1, "
      "0, -1, CURRENT_TIMESTAMP)");
  // A store without a live slot: the rows are not even read.
  const auto erased = reserve(9);
  {
    LifecycleGuard guard(core_);
    ListenerContext context = guard.context();
    ASSERT_TRUE(core_->erase_region_slot(context, erased.slot, 9, erased.generation));
  }
  ASSERT_EQ(outcome(check_encrypted_region_keys(core_)), "ok");
  reserve(1);
  EXPECT_EQ(outcome(check_encrypted_region_keys(core_)), "key generation out of range");
  EXPECT_EQ(outcome(Memory::open(core_)), "key generation out of range");
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1}));
}

TEST(OpenKeyCheckSkipped, without_region_keys_a_bad_binding_is_never_read) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  auto created = orvanta::testing::fast_builder(dir.file("plain.db")).create();
  ASSERT_TRUE(created);
  std::shared_ptr<DatabaseCore> core = *created;
  ASSERT_NE(open_memory(core), nullptr);
  run(core,
      "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
      "encrypted, rsk_slot, rsk_gen, created_at) VALUES (1, 'r', 4, 'cosine', 'm', 1, 0, "
      "-1, CURRENT_TIMESTAMP)");
  // The key check does not run; the open still refuses the row when the
  // similarity check decodes every region row.
  EXPECT_FALSE(region_key_store_present(*core));
  EXPECT_EQ(outcome(Memory::open(core)), "memory table 'memory_regions' row 1: key generation out of range");
}

TEST(IdempotencyCleanup, deletes_each_group_by_region_and_id_list) {
  auto core = memory_db();
  ASSERT_NE(open_memory(core), nullptr);
  run(core,
      "INSERT INTO memory_idempotency VALUES (2, 'k', 'a', 'r', 5), (2, 'k', 'b', 'r', -3), "
      "(1, 'k', 'c', 'r', 6), (2, 'k', 'd', 'r', 7)");
  auto connection = connect(core);
  const IdempotencyCleanup groups[] = {{2, {5, -3}}, {1, {6, 7}}};
  ASSERT_TRUE(cleanup_idempotency(connection, groups));
  EXPECT_EQ(rows_of(core, "SELECT region_id, atom_id FROM memory_idempotency"),
            (std::vector<std::string>{"Integer(2)|Integer(7)"}));
}

class IdempotencyCleanupAtOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = memory_db();
    memory_ = open_memory(core_);
    ASSERT_NE(memory_, nullptr);
    ASSERT_EQ(*memory_->create_region("notes", mock(4)), 1);
    ASSERT_EQ(*memory_->create_region("moving", mock(4)), 2);
    ASSERT_EQ(*memory_->create_region("fixing", mock(4)), 3);
  }

  void insert_atom(std::string_view table, std::int64_t id, std::int64_t region_id, int dim) {
    std::string vector = "[1";
    for (int i = 1; i < dim; ++i) vector += ",0";
    vector += "]";
    run(core_, "INSERT INTO " + std::string(table) +
                   " (id, region_id, kind, embedding, payload, created_at, accessed_at) VALUES (" +
                   std::to_string(id) + ", " + std::to_string(region_id) + ", 'k', CAST('" +
                   vector + "' AS VECTOR(" + std::to_string(dim) +
                   ")), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  }

  void insert_key(std::int64_t region_id, std::int64_t atom_id) {
    run(core_, "INSERT INTO memory_idempotency VALUES (" + std::to_string(region_id) +
                   ", 'k', 'key" + std::to_string(atom_id) + "', 'req', " +
                   std::to_string(atom_id) + ")");
  }

  void mark(std::int64_t region_id, const ReembedMark& mark) {
    auto metadata = ReembedMark::to_metadata(std::nullopt, mark);
    ASSERT_TRUE(metadata);
    run(core_, "UPDATE memory_regions SET metadata = '" + *metadata +
                   "' WHERE id = " + std::to_string(region_id));
  }

  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
};

TEST_F(IdempotencyCleanupAtOpen, records_of_missing_atoms_go_and_the_rest_stay) {
  insert_atom("memory_atoms_d4_cosine", 10, 1, 4);
  insert_key(1, 10);  // present
  insert_key(1, 11);  // missing
  insert_atom("memory_atoms_d4_cosine", 12, 2, 4);
  insert_key(1, 12);   // present, but in another region
  insert_key(-3, 13);  // no region row
  // Region 2 is re-embedding into 8-dimensional vectors: its atoms may be in
  // either table.
  mark(2, ReembedMark{"m2", 8, "cosine", 0, ReembedPhase::Vectors});
  run(core_,
      "CREATE TABLE IF NOT EXISTS memory_atoms_d8_cosine (id INTEGER PRIMARY "
      "KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,embedding VECTOR(8) NOT "
      "NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT 0,confidence REAL "
      "DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at "
      "TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)");
  insert_atom("memory_atoms_d8_cosine", 14, 2, 8);
  insert_key(2, 14);  // only in the target table
  insert_key(2, 15);  // nowhere

  ASSERT_NE(open_memory(core_), nullptr);
  EXPECT_EQ(rows_of(core_, "SELECT region_id, atom_id FROM memory_idempotency ORDER BY atom_id"),
            (std::vector<std::string>{"Integer(1)|Integer(10)", "Integer(2)|Integer(14)"}));
}

TEST_F(IdempotencyCleanupAtOpen, repair_mark_against_the_row_fails_the_open_once_records_exist) {
  mark(3, ReembedMark{"other-model", 4, "cosine", 0, ReembedPhase::Repair});
  ASSERT_NE(open_memory(core_), nullptr);  // no record: the regions are not read
  insert_atom("memory_atoms_d4_cosine", 10, 1, 4);
  insert_key(1, 10);
  EXPECT_EQ(outcome(Memory::open(core_)),
            "memory region 3 has a repair mark that disagrees with its stored provenance");
  mark(3, ReembedMark{"mock-fnv1a-bow-v1", 4, "cosine", 0, ReembedPhase::Repair});
  EXPECT_NE(open_memory(core_), nullptr);
}

}  // namespace
}  // namespace orvanta::mem::test
