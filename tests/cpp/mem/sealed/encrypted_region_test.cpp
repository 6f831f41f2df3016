// Encrypted regions on a file database opened with region keys: the row and
// its region key slot made together, a failed row leaving its slot
// tombstoned, mode conflicts, and regions whose key is gone reporting
// themselves forgotten.
#include <fstream>

#include "core/atom_store_access.h"
#include "core/key_slot_format.h"
#include "core/region_store.h"
#include "mem/engine_fixture.h"
#include "mem/lifecycle/eviction.h"
#include "mem/lifecycle_guard.h"

namespace orvanta::mem::test {
namespace {

using testing::ScratchDir;

constexpr const char* kForgotten =
    "region 'vault' has been forgotten: its content key was cryptographically erased";

class EncryptedRegionCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    core_ = region_keys_db(dir_.file("mem.db"), true);
    ASSERT_NE(core_, nullptr);
    memory_ = open_memory(core_);
    ASSERT_NE(memory_, nullptr);
  }

  // The (slot, generation) the region's row binds.
  std::pair<std::uint32_t, std::uint64_t> binding(std::int64_t region_id) {
    auto connection = connect(core_);
    const sql::Value id = sql::Value::integer(region_id);
    auto rows =
        connection.query("SELECT rsk_slot, rsk_gen FROM memory_regions WHERE id = $1", {&id, 1});
    EXPECT_TRUE(rows && rows->rows.size() == 1);
    return {static_cast<std::uint32_t>(rows->rows[0][0].as_integer()),
            static_cast<std::uint64_t>(rows->rows[0][1].as_integer())};
  }

  void erase_slot(std::int64_t region_id) {
    auto [slot, generation] = binding(region_id);
    LifecycleGuard guard(core_);
    ListenerContext context = guard.context();
    auto erased =
        core_->erase_region_slot(context, slot, static_cast<std::uint64_t>(region_id), generation);
    ASSERT_TRUE(erased) << erased.error().message();
  }

  ScratchDir dir_;
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
};

TEST(EncryptedRegionCreateWithoutKeys, is_refused_on_a_database_without_region_keys) {
  auto core = memory_db();
  auto memory = open_memory(core);
  EXPECT_EQ(outcome(memory->create_encrypted_region("vault", mock(4))),
            "per-region cryptographic erasure is not enabled for this database");
  EXPECT_EQ(meta_value(core, "next_region_id"), 1);
}

TEST_F(EncryptedRegionCreate, row_binds_a_live_slot_of_its_own_id_and_the_attachment_has_its_keys) {
  auto created = memory_->create_encrypted_region("Vault", mock(4));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, 1);
  EXPECT_EQ(rows_of(core_, "SELECT name, encrypted, metadata FROM memory_regions"),
            (std::vector<std::string>{R"(Text("vault")|Integer(1)|Null)"}));
  auto [slot, generation] = binding(1);
  auto record = core_->read_region_slot(slot);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, SlotState::Live);
  EXPECT_EQ(record->owner, 1u);
  EXPECT_EQ(record->generation, generation);

  auto attachment = memory_->find_attachment("vault");
  ASSERT_TRUE(attachment);
  EXPECT_TRUE(attachment->encrypted());
  ASSERT_NE(attachment->identity_mac_key, nullptr);
  EXPECT_EQ(attachment->atom_table, "memory_atoms_d4_cosine_enc");

  // Another engine attaches it with the same working keys.
  auto other = open_memory(core_);
  EXPECT_EQ(*other->create_encrypted_region("vault", mock(4)), 1);
  auto reattached = other->find_attachment("vault");
  ASSERT_TRUE(reattached);
  EXPECT_EQ(std::vector<std::uint8_t>(reattached->atom_wrap_key->span().begin(),
                                      reattached->atom_wrap_key->span().end()),
            std::vector<std::uint8_t>(attachment->atom_wrap_key->span().begin(),
                                      attachment->atom_wrap_key->span().end()));
  EXPECT_NE(std::vector<std::uint8_t>(attachment->atom_wrap_key->span().begin(),
                                      attachment->atom_wrap_key->span().end()),
            std::vector<std::uint8_t>(attachment->identity_mac_key->span().begin(),
                                      attachment->identity_mac_key->span().end()));
}

TEST_F(EncryptedRegionCreate, failed_row_insert_tombstones_the_slot_and_consumes_the_id) {
  run(core_,
      "CREATE TABLE memory_atoms_d4_cosine_enc (id INTEGER PRIMARY KEY, region_id INTEGER NOT "
      "NULL, kind TEXT NOT NULL, sealed BLOB NOT NULL, created_at TIMESTAMP NOT NULL)");
  EXPECT_EQ(outcome(memory_->create_encrypted_region("vault", mock(4))),
            "encrypted atoms table 'memory_atoms_d4_cosine_enc' is missing key_slot/key_gen "
            "columns (pre-per-atom-erasure schema); recreate the database");
  EXPECT_TRUE(rows_of(core_, "SELECT id FROM memory_regions").empty());
  EXPECT_FALSE(memory_->find_attachment("vault"));
  auto live = core_->region_slots();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
  EXPECT_EQ(meta_value(core_, "next_region_id"), 2);
  EXPECT_EQ(*memory_->create_region("plain", mock(4)), 2);
}

TEST_F(EncryptedRegionCreate, plaintext_region_requested_encrypted_is_refused) {
  ASSERT_TRUE(memory_->create_region("Notes", mock(4)));
  EXPECT_EQ(*memory_->create_region("notes", mock(4)), 1);
  EXPECT_EQ(outcome(memory_->create_encrypted_region("notes", mock(4))),
            "region 'notes' already attached with encrypted=false");
  EXPECT_EQ(outcome(open_memory(core_)->create_encrypted_region("notes", mock(4))),
            "region 'notes' exists with encrypted=false, requested encrypted=true");
  EXPECT_EQ(rows_of(core_, "SELECT id FROM memory_regions").size(), 1u);
}

TEST_F(EncryptedRegionCreate, erased_slot_makes_the_region_forgotten_everywhere) {
  ASSERT_TRUE(memory_->create_encrypted_region("vault", mock(4)));
  ASSERT_TRUE(memory_->region("vault"));
  erase_slot(1);
  // The region listener detached it when the slot was erased.
  EXPECT_FALSE(memory_->find_attachment("vault"));
  EXPECT_EQ(outcome(memory_->region("vault")), kForgotten);
  // The listing passes over it: its key is gone, whatever rows remain.
  auto listed = memory_->regions();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(outcome(memory_->create_encrypted_region("vault", mock(4))), kForgotten);
  // An engine opened now finishes the drop the erased key stands for: the
  // name is free again.
  EXPECT_EQ(outcome(open_memory(core_)->create_encrypted_region("VAULT", mock(4))), "ok");
}

TEST_F(EncryptedRegionCreate, rows_that_do_not_bind_their_live_slot_are_forgotten) {
  ASSERT_TRUE(memory_->create_encrypted_region("vault", mock(4)));
  auto [slot, generation] = binding(1);
  const std::string restore =
      "UPDATE memory_regions SET id = 1, rsk_slot = " + std::to_string(slot) +
      ", rsk_gen = " + std::to_string(generation);
  // A row ahead of its slot (a generation the store never reached, or
  // another region's key at its own) says the store is not the one that
  // holds its key: that is refused, never taken for an erasure.
  const std::string behind = "region key store is corrupt: slot " + std::to_string(slot) +
                             " of the region key store '" + dir_.file("mem.db") +
                             ".orvanta-regions' ";
  const std::pair<std::string, std::string> cases[] = {
      {"UPDATE memory_regions SET rsk_gen = NULL", kForgotten},
      {"UPDATE memory_regions SET rsk_slot = NULL", kForgotten},
      {"UPDATE memory_regions SET rsk_gen = 0", kForgotten},
      {"UPDATE memory_regions SET rsk_gen = " + std::to_string(generation + 1),
       behind + "is at generation " + std::to_string(generation) + ", before " +
           std::to_string(generation + 1)},
      {"UPDATE memory_regions SET id = 2",
       behind + "holds another key at generation " + std::to_string(generation)},
  };
  // Opened now: a later open would erase the slot that no row binds.
  auto other = open_memory(core_);
  for (const auto& [change, message] : cases) {
    SCOPED_TRACE(change);
    run(core_, change);
    EXPECT_EQ(outcome(memory_->region("vault")).rfind(message, 0), 0u);
    EXPECT_EQ(outcome(other->create_encrypted_region("vault", mock(4))).rfind(message, 0), 0u);
    run(core_, restore);
    EXPECT_TRUE(memory_->region("vault"));
  }
}

TEST_F(EncryptedRegionCreate, a_failed_open_releases_the_file_for_a_new_builder) {
  run(core_,
      "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
      "encrypted, rsk_slot, rsk_gen, created_at) VALUES (9, 'bad', 4, 'cosine', 'm', 1, 0, "
      "-1, CURRENT_TIMESTAMP)");
  ASSERT_TRUE(memory_->create_encrypted_region("vault", mock(4)));  // a live slot
  memory_.reset();
  std::shared_ptr<DatabaseCore> core = std::move(core_);
  ASSERT_EQ(core.use_count(), 1);
  EXPECT_EQ(outcome(Memory::open(std::move(core))), "key generation out of range");
  auto reopened = region_keys_db(dir_.file("mem.db"), false);
  EXPECT_NE(reopened, nullptr);
}

// An older copy of the atom key store, made before it grew, put back while
// the engine is open: recall and eviction of atoms whose slots the older file
// does not hold name the store as not the one holding the rows' keys;
// remember and forget find it replaced.
TEST_F(EncryptedRegionCreate, slots_past_an_older_atom_store_put_back_name_the_store) {
  ASSERT_TRUE(memory_->create_encrypted_region("vault", mock(4)));
  ASSERT_TRUE(memory_->remember("vault", atom("first")));
  const std::string store = core_->atom_store().path();
  const std::string older = dir_.file("older-atom-keys");
  {
    std::ifstream in(store, std::ios::binary);
    std::ofstream out(older, std::ios::binary);
    out << in.rdbuf();
  }
  std::vector<AtomInput> many;
  for (int i = 0; i < 300; ++i) many.push_back(atom(fmt::format("grown {}", i), R"({"grown": 1})"));
  auto ids = memory_->remember_batch("vault", many);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(::rename(older.c_str(), store.c_str()), 0);

  const auto older_store = [&](const std::string& message) {
    return message.find("of the atom key store '" + store + "'") != std::string::npos &&
           message.find("the store is not the one that holds this database's keys") !=
               std::string::npos;
  };
  RecallQuery query;
  query.text = "grown 299";
  query.k = 400;
  const std::string recalled = outcome(memory_->recall("vault", query));
  EXPECT_TRUE(older_store(recalled)) << recalled;
  // Writes find the file other than this engine left it: refused before
  // anything is written to it.
  const auto replaced = [&](const std::string& message) {
    return message.find("the atom key store " + store +
                        " was replaced while the database was open: it holds 256 slots where "
                        "this engine left 512") != std::string::npos;
  };
  const std::string remembered = outcome(memory_->remember("vault", atom("late")));
  EXPECT_TRUE(replaced(remembered)) << remembered;
  EXPECT_EQ(remembered.find("additionally"), std::string::npos) << remembered;
  const std::int64_t last = ids->back();
  // A forget judges the keys it erases first, as the reads do.
  const std::string forgotten = outcome(memory_->forget("vault", std::span(&last, 1), true));
  EXPECT_TRUE(older_store(forgotten) || replaced(forgotten)) << forgotten;
  // The store itself is corrupt, not one slot of it: eviction fails too,
  // both where it opens the matching atoms and where it checks the slots of
  // what SQL selected.
  const EvictionPolicy policies[] = {
      {EvictionPolicy::PredicateMatch{parse_json(R"({"grown": 1})")}},
      {EvictionPolicy::PurgeRegion{}},
  };
  for (const EvictionPolicy& policy : policies) {
    const std::string evicted = outcome(memory_->evict("vault", policy));
    EXPECT_TRUE(older_store(evicted) || replaced(evicted))
        << policy.rule.index() << ": " << evicted;
  }
}

}  // namespace
}  // namespace orvanta::mem::test
