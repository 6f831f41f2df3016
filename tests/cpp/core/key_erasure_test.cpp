// Crypto-erasure of region and atom keys with use tracking and listeners: the
// in-use refusals touch nothing, every erasure that reached a store tells the
// listeners (also when it failed) and moves the key-lifecycle counter by two,
// and a batch erases exactly the keys still Live for their atoms.
#include "core/key_erasure.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/internal_error.h"
#include "core/atom_store_access.h"
#include "core/key_slot_fault_support.h"
#include "core/key_slot_test_support.h"
#include "core/region_store_access.h"
#include "scratch_dir.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// A deferred value that records when it is released.
struct Token : Deferred {
  // The log is borrowed and must outlive the token, because the destructor writes to it. An id
  // appears there when the token is destroyed, not when it is made.
  Token(std::vector<std::uint64_t>* log, std::uint64_t id) : log(log), id(id) {}
  ~Token() override { log->push_back(id); }
  std::vector<std::uint64_t>* log;
  std::uint64_t id;
};

struct RecordingRegionListener : RegionListener {
  std::vector<std::uint64_t> seen;
  // Must point at a live vector before the first call: region_changed hands it to a Token, whose
  // destructor dereferences it without a null check.
  std::vector<std::uint64_t>* released = nullptr;
  std::function<void()> on_call;
  DeferredValue region_changed(std::uint64_t region_id) override {
    seen.push_back(region_id);
    if (on_call) on_call();
    return std::make_unique<Token>(released, region_id);
  }
};

struct RecordingAtomListener : AtomListener {
  std::vector<std::vector<std::uint64_t>> calls;
  // The ids are copied because a span does not own them. The empty result defers nothing, so atom
  // erasures leave no Token in the list.
  std::vector<DeferredValue> atoms_changed(std::span<const std::uint64_t> ids) override {
    calls.emplace_back(ids.begin(), ids.end());
    return {};
  }
};

class KeyErasureTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the directory and the keys have to stay above
  // the paths and the two stores built from them.
  ScratchDir dir;
  KeyMaterial64 keys = test_store_keys();
  std::string region_path = dir.file("db.orvanta-regions");
  std::string atom_path = dir.file("db.orvanta-atomkeys");
  RegionStoreAccess regions{region_path, kTestBinding, keys};
  AtomStoreAccess atoms{atom_path, kTestBinding, keys};
  KeyErasure erasure;
  // Declared before the deferred list: Tokens left in the list log into it
  // while the list is destroyed, so it must outlive the list.
  std::vector<std::uint64_t> released;
  DeferredList deferred;
  ListenerContext context{deferred};
  // The fixture keeps both listeners alive for the whole test; KeyErasure skips an entry whose
  // listener has died, so the notifications would otherwise stop.
  std::shared_ptr<RecordingRegionListener> region_listener =
      std::make_shared<RecordingRegionListener>();
  std::shared_ptr<RecordingAtomListener> atom_listener = std::make_shared<RecordingAtomListener>();

  void SetUp() override {
    region_listener->released = &released;
    erasure.add_region_listener(region_listener);
    erasure.add_atom_listener(atom_listener);
  }
  // The same seed gives the same wrapped bytes, which lets a test search the file for a key stored
  // earlier. The seed is cut to eight bits, so ids within a test must differ modulo 256.
  WrappedKey wrapped(std::uint64_t seed) const {
    return wrapped_test_key(keys.encryption_key.span(), static_cast<std::uint8_t>(seed));
  }
  // The atom id is also the key seed, so wrapped(atom) is the key to look for later. A failed
  // store is recorded as a non-fatal failure and yields a default reservation, since gtest's
  // ASSERT macros need a void function.
  AtomSlotReservation store_atom(std::uint64_t atom) {
    auto stored = atoms.store_atom_key(atom, wrapped(atom));
    EXPECT_TRUE(stored);
    return stored.value_or(AtomSlotReservation{});
  }
};

TEST(UseTracking, uses_are_counted_per_id) {
  KeyErasure erasure;
  erasure.acquire_region_use(5);
  erasure.acquire_region_use(5);
  erasure.release_region_use(5);
  EXPECT_TRUE(erasure.region_in_use(5));
  erasure.release_region_use(5);
  EXPECT_FALSE(erasure.region_in_use(5));
  erasure.release_region_use(6);  // never acquired: ignored
  // A count taken below zero by the stray release would be brought back to zero here, and region 6
  // would look unused.
  erasure.acquire_region_use(6);
  EXPECT_TRUE(erasure.region_in_use(6));

  // One guard takes atom 3 twice, so it has to give back both uses at the end of the scope. Atom 3
  // is asked about last, so the check has to look past the free ids 1 and 9.
  const std::uint64_t twice[] = {3, 3};
  const std::uint64_t asked[] = {1, 9, 3};
  {
    AtomUseGuard guard = erasure.acquire_atom_uses(nullptr, twice);
    auto held = erasure.atoms_in_use(asked);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "memory atom 3 is in use by an external callback");
    AtomUseGuard moved = std::move(guard);
    EXPECT_FALSE(erasure.atoms_in_use(asked));
  }
  EXPECT_TRUE(erasure.atoms_in_use(asked));
}

TEST_F(KeyErasureTest, region_in_use_is_refused_without_touching_anything) {
  auto reserved = regions.reserve_region_slot(5, wrapped(5));
  ASSERT_TRUE(reserved);
  std::vector<std::uint8_t> before = file_bytes(region_path);
  // `held` makes sure the use is registered before the erase starts, and `done` keeps it
  // registered until the erase has returned.
  std::latch held(1), done(1);
  std::thread user([&] {
    erasure.acquire_region_use(5);
    held.count_down();
    done.wait();
    erasure.release_region_use(5);
  });
  held.wait();
  auto erased = erasure.erase_region_slot(context, regions, reserved->slot, 5, 1);
  // Let the user thread finish and join it before the first ASSERT: a fatal assertion returns from
  // the test, and destroying a joinable std::thread calls std::terminate.
  done.count_down();
  user.join();
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().message(), "memory region 5 is in use by another operation");
  EXPECT_EQ(file_bytes(region_path), before);
  EXPECT_TRUE(region_listener->seen.empty());
  EXPECT_EQ(erasure.key_lifecycle(), 0u);
}

TEST_F(KeyErasureTest, region_erasure_destroys_the_key_and_tells_the_listeners) {
  auto reserved = regions.reserve_region_slot(5, wrapped(5));
  ASSERT_TRUE(reserved);
  // A listener may re-enter the engine: no engine lock is held while it runs.
  region_listener->on_call = [&] {
    EXPECT_FALSE(erasure.region_in_use(5));
    EXPECT_TRUE(regions.read_region_slot(reserved->slot));
  };
  // Its `released` pointer stays null, which works because this listener dies before the erasure
  // and is never called.
  auto gone = std::make_shared<RecordingRegionListener>();
  erasure.add_region_listener(gone);
  gone.reset();  // a dead entry is skipped and pruned

  ASSERT_TRUE(erasure.erase_region_slot(context, regions, reserved->slot, 5, 1));
  EXPECT_FALSE(file_contains(region_path, wrapped(5)));
  EXPECT_EQ(region_listener->seen, std::vector<std::uint64_t>{5});
  EXPECT_EQ(erasure.key_lifecycle(), 2u);
  EXPECT_TRUE(released.empty());  // deferred values wait for the caller
  // The temporary list dies at the end of this statement, which destroys its Token and so writes 5
  // into `released` for the next check.
  EXPECT_EQ(deferred.take().size(), 1u);
  EXPECT_EQ(released, std::vector<std::uint64_t>{5});

  // A failed store step still notifies, and still counts.
  auto again = erasure.erase_region_slot(context, regions, reserved->slot, 5, 2);
  // Generation 2 was asked for, whose tombstone would be 3, but the slot stands at tombstone 2.
  // Asking for generation 1 again would instead count as already erased.
  ASSERT_FALSE(again);
  EXPECT_EQ(corrupt_detail(again.error()), "region slot 0 is tombstoned at gen 2 before 3");
  EXPECT_EQ(region_listener->seen.size(), 2u);
  EXPECT_EQ(erasure.key_lifecycle(), 4u);
}

TEST_F(KeyErasureTest, empty_atom_batch_does_nothing) {
  auto erased = erasure.erase_atom_slots(context, atoms, {});
  ASSERT_TRUE(erased);
  EXPECT_TRUE(erased->empty());
  EXPECT_TRUE(atom_listener->calls.empty());
  EXPECT_EQ(erasure.key_lifecycle(), 0u);
}

TEST_F(KeyErasureTest, atom_batch_erases_only_keys_still_live_for_their_atoms) {
  AtomSlotReservation first = store_atom(10);  // slot 0, gen 1
  ASSERT_TRUE(
      erasure.erase_atom_slots(context, atoms, std::vector<AtomSlotRef>{{10, first.slot, 1}}));
  AtomSlotReservation reused = store_atom(20);  // slot 0 again, gen 3
  ASSERT_EQ(reused.slot, first.slot);
  AtomSlotReservation other = store_atom(30);  // slot 1
  AtomSlotReservation third = store_atom(40);  // slot 2

  // Slot 0 went Live 1, Tombstone 2, Live 3 and now belongs to atom 20, so the item for atom 10 is
  // passed over instead of failing the batch.
  const std::vector<AtomSlotRef> batch = {{10, 0, 1}, {30, other.slot, 1}, {40, third.slot, 1}};
  auto erased = erasure.erase_atom_slots(context, atoms, batch);
  ASSERT_TRUE(erased) << erased.error().message();
  ASSERT_EQ(erased->size(), 2u);
  EXPECT_EQ((*erased)[0].atom_id, 30u);
  EXPECT_EQ((*erased)[0].slot, 1u);
  EXPECT_EQ((*erased)[0].old_generation, 1u);
  EXPECT_EQ((*erased)[0].new_generation, 2u);
  EXPECT_EQ((*erased)[1].atom_id, 40u);
  EXPECT_TRUE(file_contains(atom_path, wrapped(20)));  // the other atom's key survives
  EXPECT_FALSE(file_contains(atom_path, wrapped(30)));
  EXPECT_FALSE(file_contains(atom_path, wrapped(40)));
  // An erased slot must hold a Tombstone in both copies, since a sibling left Live would still
  // carry the wrapped key.
  for (std::uint32_t slot : {1u, 2u}) {
    for (unsigned copy : {0u, 1u}) {
      auto record = record_on_disk(atom_path, keys.mac_key.span(), slot, copy);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->state, SlotState::Tombstone);
      EXPECT_EQ(record->generation, 2u);
    }
  }
  // Listeners get the ids as asked, including atom 10, whose item was passed over.
  EXPECT_EQ(atom_listener->calls.back(), (std::vector<std::uint64_t>{10, 30, 40}));
  // Two for the first erasure and two for this batch: the counter moves per call, not per key.
  EXPECT_EQ(erasure.key_lifecycle(), 4u);

  // The same batch again: already erased, only siblings scrubbed.
  auto repeated = erasure.erase_atom_slots(context, atoms, batch);
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_TRUE(repeated->empty());
  EXPECT_EQ(erasure.key_lifecycle(), 6u);
  // The erased slots are claimed again, most recently given back first.
  EXPECT_EQ(store_atom(50).slot, 2u);
}

TEST_F(KeyErasureTest, atom_in_use_is_refused_without_touching_anything) {
  AtomSlotReservation stored = store_atom(3);
  std::vector<std::uint8_t> before = file_bytes(atom_path);
  const std::uint64_t held_ids[] = {3};
  AtomUseGuard guard = erasure.acquire_atom_uses(nullptr, held_ids);
  auto erased =
      erasure.erase_atom_slots(context, atoms, std::vector<AtomSlotRef>{{3, stored.slot, 1}});
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().message(), "memory atom 3 is in use by an external callback");
  EXPECT_EQ(file_bytes(atom_path), before);
  EXPECT_TRUE(atom_listener->calls.empty());
  EXPECT_EQ(erasure.key_lifecycle(), 0u);
}

TEST_F(KeyErasureTest, failed_batch_writes_nothing_but_still_notifies) {
  for (std::uint64_t atom = 1; atom <= 8; ++atom) store_atom(atom);  // slots 0..7
  std::vector<std::uint8_t> before = file_bytes(atom_path);
  struct Case {
    const char* what;
    std::vector<AtomSlotRef> batch;
    const char* detail;
  };
  // Each batch holds a valid item for atom 1 beside the bad one, so a store that wrote as it went
  // would change the file. Atoms 1 to 8 sit in slots 0 to 7 at generation 1.
  const Case cases[] = {
      {"slot 7 twice",
       {{8, 7, 1}, {1, 0, 1}, {9, 7, 1}},
       "atom key store: duplicate atom slot 7 in tombstone batch"},
      {"a later item at the wrong generation",
       {{1, 0, 1}, {2, 1, 5}},
       "atom slot 1 holds atom 2 at gen 1 not 5"},
      {"a later item naming a Free slot",
       {{1, 0, 1}, {99, 100, 0}},
       "atom key store: forget of atom slot 100 which holds no live key"},
      {"a later item beyond the store", {{1, 0, 1}, {99, 5000, 1}}, "atom slot 5000 out of bounds"},
  };
  std::uint64_t lifecycle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto erased = erasure.erase_atom_slots(context, atoms, c.batch);
    ASSERT_FALSE(erased);
    EXPECT_EQ(corrupt_detail(erased.error()), c.detail);
    EXPECT_EQ(file_bytes(atom_path), before);
    std::vector<std::uint64_t> ids;
    for (const AtomSlotRef& item : c.batch) ids.push_back(item.atom_id);
    EXPECT_EQ(atom_listener->calls.back(), ids);
    // EXPECT_EQ evaluates its arguments once, so the expected value grows by two per case and ends
    // at 8.
    EXPECT_EQ(erasure.key_lifecycle(), lifecycle += 2);
  }
}

// A forget that erased a key but failed to delete its row, then a remember
// that reused the slot: a batch naming both rows erases the key still Live
// and passes over the one erased before.
TEST_F(KeyErasureTest, a_slot_erased_and_reused_is_erased_once_for_its_live_key) {
  const AtomSlotReservation old_key = store_atom(1);
  ASSERT_TRUE(erasure.erase_atom_slots(context, atoms,
                                       std::vector<AtomSlotRef>{{1, old_key.slot, 1}}));
  const AtomSlotReservation reused = store_atom(2);
  ASSERT_EQ(reused.slot, old_key.slot);
  // The slot is named twice, at generations 1 and 3, and that is accepted; the slot 7 case above
  // names one slot twice at the same generation and is refused as a duplicate.
  auto erased = erasure.erase_atom_slots(
      context, atoms,
      std::vector<AtomSlotRef>{{1, old_key.slot, old_key.generation},
                               {2, reused.slot, reused.generation}});
  ASSERT_TRUE(erased) << erased.error().message();
  ASSERT_EQ(erased->size(), 1u);
  EXPECT_EQ(erased->front().atom_id, 2u);
}

TEST_F(KeyErasureTest, batch_tombstone_that_does_not_read_back_is_reported) {
  store_atom(1);
  AtomSlotReservation second = store_atom(2);  // slot 1: Live in copy 1
  // The hook spoils copy 1 of slot 1 when the first read-back is reached and returns no error, so
  // the failure has to come from the read-back itself. That copy starts at 1024 (header) + 1024
  // (slot 0) + 512 (copy 0) = 2560, the offset in the expected text.
  auto hook = at_nth("key_slot.read_back", 1, [&] {
    break_copy_tag(atom_path, record_copy_offset(second.slot, 1));
    return std::optional<IoError>();
  });
  auto erased = erasure.erase_atom_slots(context, atoms,
                                         std::vector<AtomSlotRef>{{1, 0, 1}, {2, second.slot, 1}});
  ASSERT_FALSE(erased);
  EXPECT_EQ(corrupt_detail(erased.error()),
            "atom key store: tombstone_batch slot at offset 2560 did not persist");
  EXPECT_EQ(atom_listener->calls.size(), 1u);
}

TEST(DeferredListBorrow, borrowing_twice_is_an_internal_error) {
  DeferredList list;
  DeferredList::Borrow first = list.borrow();
  EXPECT_THROW(list.borrow(), InternalError);
}

}  // namespace
}  // namespace orvanta
