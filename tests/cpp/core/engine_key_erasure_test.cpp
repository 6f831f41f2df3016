// Crypto-erasure through the engine: region and atom erasures of one database
// raise one key-lifecycle counter, reach the listeners registered on the
// engine, and an atom-use guard keeps the engine (and its use map) alive.
#include <gtest/gtest.h>

#include "core/atom_store.h"
#include "core/key_slot_test_support.h"
#include "core/region_store.h"
#include "engine_test_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Drives region and atom key erasure through DatabaseCore and watches the lifecycle counter, the
// listeners and the stored slots. The fixture creates a database with region keys, registers one
// listener of each kind and passes erasures a context that collects deferred values in deferred_.
// Tests store a key first, then erase it with the slot and generation that the store returned. Use
// counts and guards are then held across an erasure to make it refuse, or across the loss of core_
// to keep the engine alive.
struct CountingRegionListener : RegionListener {
  std::vector<std::uint64_t> seen;
  DeferredValue region_changed(std::uint64_t region_id) override {
    seen.push_back(region_id);
    // A real object is returned, so the test can find it again in the deferred list after the
    // erasure.
    return std::make_unique<Deferred>();
  }
};

// Each call is kept as its own list, so one call for two atoms, {{11, 12}}, can be told from two
// calls, {{11}, {12}}.
struct CountingAtomListener : AtomListener {
  std::vector<std::vector<std::uint64_t>> calls;
  std::vector<DeferredValue> atoms_changed(std::span<const std::uint64_t> ids) override {
    calls.emplace_back(ids.begin(), ids.end());
    return {};
  }
};

class EngineKeyErasure : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("main.db");
    auto builder = fast_builder(db_);
    builder.region_keys = true;
    builder.audit_backend = std::make_shared<RecordingBackend>(journal_);
    auto created = std::move(builder).create();
    ASSERT_TRUE(created.has_value()) << describe(created.error());
    core_ = *created;
    core_->add_region_listener(regions_heard_);
    core_->add_atom_listener(atoms_heard_);
  }
  // Takes the encryption key from the open engine, so core_ must be set first. Atom keys in these
  // tests are wrapped the same way.
  WrappedKey wrapped(std::uint8_t seed) const {
    return wrapped_test_key(core_->region_store_keys()->encryption_key.span(), seed);
  }

  ScratchDir dir_;
  std::string db_;
  std::shared_ptr<AuditJournal> journal_ = std::make_shared<AuditJournal>();
  // The fixture's only strong reference once SetUp returns, which the guard test relies on when it
  // resets it.
  std::shared_ptr<DatabaseCore> core_;
  std::shared_ptr<CountingRegionListener> regions_heard_ =
      std::make_shared<CountingRegionListener>();
  std::shared_ptr<CountingAtomListener> atoms_heard_ = std::make_shared<CountingAtomListener>();
  DeferredList deferred_;
  // Declared after deferred_ because members are initialized in declaration order and this one is
  // built from it.
  ListenerContext context_{deferred_};
};

TEST_F(EngineKeyErasure, RegionAndAtomErasuresShareOneLifecycleCounter) {
  auto region = core_->reserve_region_slot(7, wrapped(7));
  ASSERT_TRUE(region.has_value()) << describe(region.error());
  auto first = core_->store_atom_key(11, wrapped(11));
  auto second = core_->store_atom_key(12, wrapped(12));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(core_->key_lifecycle(), 0u);  // storing keys is not an erasure

  ASSERT_TRUE(core_->erase_region_slot(context_, region->slot, 7, region->generation));
  // One region erasure moves the counter from 0 to 2, not by one.
  EXPECT_EQ(core_->key_lifecycle(), 2u);
  EXPECT_EQ(regions_heard_->seen, std::vector<std::uint64_t>{7});
  EXPECT_EQ(deferred_.take().size(), 1u);

  // Each item names the atom, its slot and the generation returned when the key was stored.
  const AtomSlotRef items[] = {{11, first->slot, first->generation},
                               {12, second->slot, second->generation}};
  auto erased = core_->erase_atom_slots(context_, items);
  ASSERT_TRUE(erased.has_value()) << describe(erased.error());
  EXPECT_EQ(erased->size(), 2u);
  // The batch of two atoms takes the same counter from 2 to 4.
  EXPECT_EQ(core_->key_lifecycle(), 4u);
  EXPECT_EQ(atoms_heard_->calls, (std::vector<std::vector<std::uint64_t>>{{11, 12}}));

  // The memory engine's own key-changing paths raise the same counter.
  core_->key_lifecycle_counter().fetch_add(1);
  EXPECT_EQ(core_->key_lifecycle(), 5u);
}

TEST_F(EngineKeyErasure, InUseRefusalsTouchNeitherStoreNorCounterNorListeners) {
  auto region = core_->reserve_region_slot(7, wrapped(7));
  auto atom = core_->store_atom_key(11, wrapped(11));
  ASSERT_TRUE(region.has_value() && atom.has_value());

  // The use is counted by region id, while the erasure names the slot as well; the refusal reports
  // the id.
  core_->acquire_region_use(7);
  auto refused = core_->erase_region_slot(context_, region->slot, 7, region->generation);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(describe(refused.error()), "memory region 7 is in use by another operation");
  core_->release_region_use(7);
  EXPECT_FALSE(core_->region_in_use(7));

  const std::uint64_t ids[] = {11};
  const AtomSlotRef items[] = {{11, atom->slot, atom->generation}};
  {
    AtomUseGuard held = core_->acquire_atom_uses(ids);
    // An error here means an atom is in use; a plain success means all the ids are free.
    EXPECT_FALSE(core_->atoms_in_use(ids).has_value());
    auto batch = core_->erase_atom_slots(context_, items);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(describe(batch.error()), "memory atom 11 is in use by an external callback");
  }
  EXPECT_TRUE(core_->atoms_in_use(ids).has_value());
  EXPECT_EQ(core_->key_lifecycle(), 0u);
  EXPECT_TRUE(regions_heard_->seen.empty());
  EXPECT_TRUE(atoms_heard_->calls.empty());
  // The refused erasure left the slot's record readable.
  EXPECT_TRUE(core_->read_region_slot(region->slot).has_value());
}

TEST(EngineKeyErasureDisabled, WithoutRegionKeysNothingCountsButListenersHear) {
  ScratchDir dir;
  auto core = create_db(dir.file("main.db"));
  ASSERT_NE(core, nullptr);
  auto heard = std::make_shared<CountingRegionListener>();
  core->add_region_listener(heard);
  DeferredList deferred;
  ListenerContext context{deferred};
  // No key was ever stored here. The erasure reports disabled region keys, yet the listener is
  // still told about region 7.
  auto erased = core->erase_region_slot(context, 0, 7, 1);
  ASSERT_FALSE(erased.has_value());
  EXPECT_NE(erased.error().get_if<StorageError::RegionKeysDisabled>(), nullptr);
  EXPECT_EQ(core->key_lifecycle(), 0u);  // the store never opened
  EXPECT_EQ(heard->seen, std::vector<std::uint64_t>{7});
}

TEST_F(EngineKeyErasure, AtomUseGuardKeepsTheEngineAlive) {
  // The same id twice in one acquisition: dropping the single guard must still let the engine go.
  const std::uint64_t ids[] = {11, 11};
  // The optional lets the test end the guard at a chosen point, before the fixture is torn down.
  std::optional<AtomUseGuard> held(core_->acquire_atom_uses(ids));
  std::weak_ptr<DatabaseCore> weak = core_;
  core_.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(journal_->closes, 0);
  // With core_ gone the guard holds the last reference, so dropping it closes the engine and takes
  // closes from 0 to 1.
  held.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(journal_->kinds().back(), AuditEvent::DatabaseClosed);
  EXPECT_EQ(journal_->closes, 1);
}

}  // namespace
}  // namespace orvanta
