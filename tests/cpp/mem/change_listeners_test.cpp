// The engine's region and atom listeners, as the core calls them.
#include "mem/change_listeners.h"

#include <set>

#include "mem/atom_fixture.h"
#include "mem/engine_fixture.h"

namespace orvanta::mem::test {
namespace {

// A cached state holding a fixed set of atoms.
struct HeldAtoms final : AnnCacheState {
  explicit HeldAtoms(std::set<std::int64_t> atoms) : atoms(std::move(atoms)) {}
  bool holds_any(const std::unordered_set<std::int64_t>& ids) const override {
    for (std::int64_t id : atoms) {
      if (ids.contains(id)) return true;
    }
    return false;
  }
  std::set<std::int64_t> atoms;
};

class ChangeListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = memory_db();
    memory_ = open_memory(core_);
    ASSERT_NE(memory_, nullptr);
    ASSERT_EQ(*memory_->create_region("a", mock(4)), 1);
    ASSERT_EQ(*memory_->create_region("b", mock(4)), 2);
    cache("a", {10, 11});
    cache("b", {20});
  }
  void cache(const std::string& name, std::set<std::int64_t> atoms) {
    memory_->find_attachment(name)->ann_cell->state = std::make_unique<HeldAtoms>(std::move(atoms));
  }
  bool cached(const std::string& name) {
    return memory_->find_attachment(name)->ann_cell->state != nullptr;
  }

  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
};

TEST_F(ChangeListeners, region_change_detaches_that_region_only) {
  EXPECT_TRUE(core_->notify_region_listeners(7).empty());
  auto kept_cell = memory_->find_attachment("a")->ann_cell;
  std::vector<DeferredValue> detached = core_->notify_region_listeners(1);
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_FALSE(memory_->find_attachment("a"));
  EXPECT_TRUE(memory_->find_attachment("b"));
  // A copy made before the detach sees an empty cell.
  EXPECT_EQ(kept_cell->state, nullptr);
  auto* value = dynamic_cast<DetachedAttachment*>(detached[0].get());
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->region_id, 1);
  EXPECT_NE(value->cache, nullptr);
}

TEST_F(ChangeListeners, atom_change_takes_out_only_the_caches_that_hold_an_erased_atom) {
  const std::uint64_t negative_only[] = {static_cast<std::uint64_t>(-10)};
  EXPECT_TRUE(core_->notify_atom_listeners(negative_only).empty());
  const std::uint64_t unheld[] = {12, 21};
  EXPECT_TRUE(core_->notify_atom_listeners(unheld).empty());
  EXPECT_TRUE(cached("a"));
  EXPECT_TRUE(cached("b"));

  const std::uint64_t one_held[] = {static_cast<std::uint64_t>(-1), 11};
  EXPECT_EQ(core_->notify_atom_listeners(one_held).size(), 1u);
  EXPECT_FALSE(cached("a"));
  EXPECT_TRUE(cached("b"));
  EXPECT_TRUE(memory_->find_attachment("a"));  // the attachment itself stays
}

TEST_F(ChangeListeners, listeners_of_a_closed_engine_answer_nothing) {
  auto shared_weak = std::weak_ptr<MemoryShared>();
  MemoryRegionListener region_listener(shared_weak);
  MemoryAtomListener atom_listener(shared_weak);
  const std::uint64_t ids[] = {10};
  EXPECT_EQ(region_listener.region_changed(1), nullptr);
  EXPECT_TRUE(atom_listener.atoms_changed(ids).empty());

  memory_.reset();
  EXPECT_TRUE(core_->notify_region_listeners(1).empty());
  EXPECT_TRUE(core_->notify_atom_listeners(ids).empty());
}

// A region dropped underneath two engines on one database (its key erased
// through the core, as a drop does, then its row deleted): both hear of it
// through their region listeners and answer as for a region never created.
TEST(ChangeListenersEndToEnd, ARegionDroppedUnderneathEveryEngineIsNotFoundInAny) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "Shared", true);
  region.plant_range(1, 1);
  std::unique_ptr<Memory> other = open_memory(engine.core());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(outcome(other->attach_existing_region("shared", mock(2), nullptr, false)), "ok");
  ASSERT_EQ(outcome(engine.memory().fetch_one("shared", 1)), "ok");

  region.erase_region_key();
  run(engine.core(), fmt::format("DELETE FROM memory_regions WHERE id = {}", region.id()));
  EXPECT_FALSE(engine.memory().find_attachment("shared"));
  EXPECT_FALSE(other->find_attachment("shared"));
  EXPECT_EQ(outcome(engine.memory().fetch_one("shared", 1)),
            "region 'shared' not found (call create_region first)");
}

}  // namespace
}  // namespace orvanta::mem::test
