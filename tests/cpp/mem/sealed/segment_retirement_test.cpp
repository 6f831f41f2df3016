// Segment key bindings and retirement of persisted sealed ANN segments:
// binding reads, the slot decision, the order key slot -> table -> binding,
// idempotence, and erase notifications held back until the key-lifecycle
// lock is released.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/atom_store.h"
#include "core/key_slot_format.h"
#include "mem/atoms/atom_tables.h"
#include "mem/lifecycle_guard.h"
#include "mem/memory_fixture.h"
#include "mem/sealed/segment_binding.h"
#include "txn/write_txn.h"

namespace orvanta::mem {
namespace {

using sql::Value;

constexpr std::int64_t kRegion = 5;
constexpr const char* kAtomTable = "memory_atoms_d2_l2_enc";

// Records the atoms it hears about, after taking the key-lifecycle lock.
struct LockingAtomListener : AtomListener {
  explicit LockingAtomListener(DatabaseCore& core) : core(&core) {}
  std::vector<DeferredValue> atoms_changed(std::span<const std::uint64_t> ids) override {
    // The callback blocks here while another holder has the lock, so a notification sent before
    // the retirement's guard is released could not reach `heard`.
    std::lock_guard<ByteLock> hold(core->maintenance_lock());
    heard.insert(heard.end(), ids.begin(), ids.end());
    return {};
  }
  DatabaseCore* core;
  std::vector<std::uint64_t> heard;
};

// These tests work below the level of regions: no region 5 is created. The fixture makes the atom
// table, and helpers write the keys, the binding rows and the segment table, so that a test can
// set up the exact state a retirement finds.
class SegmentRetirement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_atom_table(db().conn(), 2, EmbeddingMetric::L2, true));
    core().add_atom_listener(listener_);
  }
  test::MemoryDatabase& db() { return memory_.db(); }
  DatabaseCore& core() { return db().core(); }

  AtomSlotReservation store_key(std::uint64_t owner) {
    auto stored = core().store_atom_key(owner, WrappedKey{});
    EXPECT_TRUE(stored) << stored.error().message();
    return *stored;
  }
  void bind(Value slot, Value gen, Value id) {
    const std::pair<const char*, Value> rows[] = {{"slot", slot}, {"gen", gen}, {"id", id}};
    // This adds rows without replacing any: a test that binds twice needs the earlier rows gone
    // first, through a retirement or a DELETE.
    for (const auto& [field, value] : rows)
      db().exec("INSERT INTO memory_meta (key, value) VALUES ($1, $2)",
                {Value::text(segment_binding_key(field, kRegion)), value});
  }
  void bind(const AtomSlotReservation& key, std::int64_t segment_id) {
    bind(Value::integer(key.slot), Value::integer(static_cast<std::int64_t>(key.generation)),
         Value::integer(segment_id));
  }
  void create_segment_table() {
    auto txn = core().begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->create_table(annseg_tree_name(kRegion, kAtomTable)));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  bool segment_table_exists() {
    auto names = core().named_tables().value();
    return std::find(names.begin(), names.end(), annseg_tree_name(kRegion, kAtomTable)) !=
           names.end();
  }
  std::int64_t binding_rows() {
    return db().scalar("SELECT COUNT(*) FROM memory_meta WHERE key LIKE 'annseg_%'").as_integer();
  }
  KeySlotRecord slot_record(std::uint32_t slot) {
    const std::uint32_t slots[] = {slot};
    return core().read_atom_slots(slots).value().front();
  }
  // The guard is released on return, so notifications queued on it have been delivered by the time
  // a test looks at the result.
  std::string retire() {
    LifecycleGuard guard(db().core_ref());
    auto retired = retire_sealed_segment(core(), db().conn(), kRegion, kAtomTable, guard);
    return retired ? "ok" : retired.error().message();
  }

  test::EncryptedMemory memory_;
  // Declared after memory_ because its initializer calls core(), which goes through memory_;
  // members are built in the order of their declaration.
  std::shared_ptr<LockingAtomListener> listener_ = std::make_shared<LockingAtomListener>(core());
};

TEST_F(SegmentRetirement, WithoutABindingNothingIsTouched) {
  // The table exists without a binding. Retirement goes by the binding, so it reports success and
  // leaves the table.
  create_segment_table();
  EXPECT_EQ(retire(), "ok");
  EXPECT_TRUE(segment_table_exists());
  // A value column that took TEXT (an older or hand-edited table): such a
  // row counts as absent.
  db().exec("DROP TABLE memory_meta");
  db().exec("CREATE TABLE memory_meta (key TEXT PRIMARY KEY, value TEXT)");
  db().exec(
      "INSERT INTO memory_meta (key, value) VALUES ('annseg_slot:5', '0'), "
      "('annseg_gen:5', '1'), ('annseg_id:5', '9')");
  // Text values give an empty binding and not an error; the count of 3 below shows that the rows
  // are not deleted either.
  EXPECT_EQ(read_segment_key_binding(db().conn(), kRegion).value(), std::nullopt);
  EXPECT_EQ(retire(), "ok");
  EXPECT_TRUE(segment_table_exists());
  EXPECT_EQ(binding_rows(), 3);
}

TEST_F(SegmentRetirement, TheSegmentsOwnSlotIsTombstonedAfterTheLockIsReleased) {
  AtomSlotReservation key = store_key(90);
  bind(key, 90);
  create_segment_table();
  {
    LifecycleGuard guard(db().core_ref());
    ASSERT_TRUE(retire_sealed_segment(core(), db().conn(), kRegion, kAtomTable, guard));
    EXPECT_TRUE(listener_->heard.empty());  // still queued on the guard
  }
  EXPECT_EQ(listener_->heard, (std::vector<std::uint64_t>{90}));
  EXPECT_EQ(slot_record(key.slot).state, SlotState::Tombstone);
  EXPECT_FALSE(segment_table_exists());
  EXPECT_EQ(binding_rows(), 0);
  EXPECT_EQ(retire(), "ok");  // a second retirement finds no binding
}

TEST_F(SegmentRetirement, ASlotOwnedBySomeoneElseIsLeftAlone) {
  // The binding says id 90 but the slot's owner is 91, so the slot no longer belongs to the
  // segment. The slot step is skipped, while the table and the binding are still removed.
  AtomSlotReservation reused = store_key(91);
  bind(reused, 90);  // the segment's slot now holds atom 91
  create_segment_table();
  EXPECT_EQ(retire(), "ok");
  EXPECT_EQ(slot_record(reused.slot).state, SlotState::Live);
  EXPECT_FALSE(segment_table_exists());
  EXPECT_EQ(binding_rows(), 0);

  AtomSlotReservation shared = store_key(92);
  // Here the slot's owner equals the bound id, so a check of the owner alone would tombstone it.
  // The row with id 92 in the atom table shows that the key is an atom's, and the slot stays live.
  db().exec(fmt::format("INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, "
                        "created_at, accessed_at) VALUES (92, 1, 'k', $1, $2, $3, 0, 0)",
                        kAtomTable),
            {Value::blob({1}), Value::integer(shared.slot),
             Value::integer(static_cast<std::int64_t>(shared.generation))});
  bind(shared, 92);  // the segment id names a real atom
  EXPECT_EQ(retire(), "ok");
  EXPECT_EQ(slot_record(shared.slot).state, SlotState::Live);
  EXPECT_EQ(binding_rows(), 0);
}

TEST_F(SegmentRetirement, AHeldSegmentIdStopsEverything) {
  AtomSlotReservation key = store_key(93);
  bind(key, 93);
  create_segment_table();
  {
    const std::uint64_t ids[] = {93};
    // While the use guard on the segment's id lives, retirement refuses before its first step:
    // slot, table and the three rows stay. After the block the same call succeeds.
    AtomUseGuard held = core().acquire_atom_uses(ids);
    EXPECT_EQ(retire(), "memory atom 93 is in use by an external callback");
  }
  EXPECT_EQ(slot_record(key.slot).state, SlotState::Live);
  EXPECT_TRUE(segment_table_exists());
  EXPECT_EQ(binding_rows(), 3);
  EXPECT_EQ(retire(), "ok");
}

TEST_F(SegmentRetirement, AnInterruptedRetirementIsFinishedByTheNext) {
  AtomSlotReservation key = store_key(94);
  bind(key, 94);
  create_segment_table();
  {  // the slot step ran, the table and binding steps did not
    // Erasing the slot directly gives the state after a stop behind the first step. The binding is
    // deleted last, so it is still there to lead the next retirement to the table, and a slot that
    // is already a tombstone is no obstacle.
    DeferredList deferred;
    ListenerContext context{deferred};
    const AtomSlotRef item{94, key.slot, key.generation};
    ASSERT_TRUE(core().erase_atom_slots(context, std::span(&item, 1)));
  }
  EXPECT_EQ(retire(), "ok");
  EXPECT_FALSE(segment_table_exists());
  EXPECT_EQ(binding_rows(), 0);
}

TEST_F(SegmentRetirement, OutOfRangeBindingsAreRefused) {
  // Each case breaks one field, in the order slot, generation, id. 4294967296 is 2^32, one above
  // the largest 32-bit slot number.
  const std::pair<std::array<std::int64_t, 3>, const char*> cases[] = {
      {{4294967296LL, 1, 1}, "sealed ANN slot is out of range"},
      {{-1, 1, 1}, "sealed ANN slot is out of range"},
      {{0, -1, 1}, "sealed ANN key generation is out of range"},
      {{0, 1, -1}, "sealed ANN id is out of range"},
  };
  for (const auto& [values, message] : cases) {
    // A refusal leaves the rows in place, so they are cleared before the next case binds again.
    db().exec("DELETE FROM memory_meta WHERE key LIKE 'annseg_%'");
    bind(Value::integer(values[0]), Value::integer(values[1]), Value::integer(values[2]));
    EXPECT_EQ(retire(), message);
  }
}

TEST(SegmentBinding, ParseAtomTableName) {
  // The parser gives back the metric alone. The dimension must be plain digits with no sign or
  // leading zero; a lone 0 passes, while 70000 is too large. The suffix and the lower case are
  // required too.
  EXPECT_EQ(parse_atom_table_name("memory_atoms_d384_cosine_enc"), EmbeddingMetric::Cosine);
  EXPECT_EQ(parse_atom_table_name("memory_atoms_d0_inner_enc"), EmbeddingMetric::Inner);
  for (const char* rejected : {"memory_atoms_d384_cosine", "memory_atoms_d0384_cosine_enc",
                               "memory_atoms_d+384_cosine_enc", "memory_atoms_d70000_cosine_enc",
                               "memory_atoms_d384_dot_enc", "memory_atoms_d_l2_enc",
                               "memory_atoms_d_enc", "MEMORY_ATOMS_D8_L2_ENC"})
    EXPECT_EQ(parse_atom_table_name(rejected), std::nullopt) << rejected;
}

// Both removals treat absence as success, which lets a retirement be repeated after a partial run.
TEST(SegmentBinding, DroppingAnAbsentSegmentTableSucceeds) {
  test::MemoryDatabase db(test::MemoryDatabase::in_memory());
  EXPECT_TRUE(drop_segment_data(db.core(), "__annseg_r1__memory_atoms_d2_l2_enc"));
  EXPECT_TRUE(delete_segment_key_binding(db.conn(), 1));
}

}  // namespace
}  // namespace orvanta::mem
