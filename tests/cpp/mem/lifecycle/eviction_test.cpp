// Eviction policies on both kinds of region: what each policy selects, the
// refusals of bad policies, and the rows that go with an evicted atom.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/atom_store.h"
#include "mem/atom_fixture.h"
#include "mem/clock.h"
#include "mem/lifecycle/eviction.h"
#include "mem/recall/access_stamps.h"
#include "mem/remember_fixture.h"
#include "txn/read_txn.h"

namespace orvanta::mem::test {
namespace {

using Policy = EvictionPolicy;

// The bool parameter decides whether both regions are encrypted or plaintext, so each case runs
// once per kind. The regions are built from engine_.memory(), so engine_ must stay declared before
// them.
class Eviction : public ::testing::TestWithParam<bool> {
 protected:
  Eviction()
      : region_(engine_.memory(), "notes", GetParam()),
        other_(engine_.memory(), "other", GetParam()) {}
  bool encrypted() const { return GetParam(); }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  // Folds a count or a refusal into one string, so that a single comparison checks either. The
  // default name differs in case from the "notes" given to region_, so calls that leave it out
  // also rely on names matching regardless of case.
  std::string evict(Policy policy, std::string_view name = "NOTES") {
    auto done = memory().evict(name, policy);
    if (!done) return done.error().message();
    return fmt::format("evicted {}", *done);
  }
  // Reads the table with plain SQL rather than through a fetch, so rows that a fetch would hide,
  // such as expired atoms or atoms with an erased key, are still listed.
  std::vector<std::string> ids() {
    return rows_of(core(), fmt::format("SELECT id FROM {} WHERE region_id = {} ORDER BY id",
                                       region_.table(), region_.id()));
  }
  // Evicts first and lists afterwards. Tests chain these calls on one region, so every call starts
  // from what the one before it left behind.
  std::vector<std::string> remaining_after(Policy policy, std::string_view expected) {
    EXPECT_EQ(evict(std::move(policy)), expected);
    return ids();
  }
  // The assignments go into the statement as raw SQL, which lets a test give a row values without
  // passing through Memory.
  void set(std::int64_t id, std::string_view assignments) {
    run(core(), fmt::format("UPDATE {} SET {} WHERE id = {}", region_.table(), assignments, id));
  }
  // The id comes from a new read snapshot, so two equal results mean that nothing was committed
  // between the two calls.
  std::uint64_t committed_txn() { return core()->begin_read()->snapshot_txn_id(); }
  // Records an access in the pending table, by region id and then atom id, and leaves the stored
  // row alone. A policy sees this access only if it reads the pending table as well as the row. A
  // second stamp for the same atom replaces the first.
  void stamp(std::int64_t id, std::int64_t micros, std::uint32_t count) {
    memory().pending_accesses().with_table([&](PendingAccesses::Table& table) {
      table[region_.id()][id] = AccessStamp{micros, count};
      return 0;
    });
  }
  // Spells numbers the way rows_of prints an integer cell, so 3 becomes "Integer(3)".
  static std::vector<std::string> integers(std::initializer_list<std::int64_t> values) {
    std::vector<std::string> out;
    for (std::int64_t v : values) out.push_back(fmt::format("Integer({})", v));
    return out;
  }

  EngineOnFile engine_;
  PlantedRegion region_;
  PlantedRegion other_;
};

INSTANTIATE_TEST_SUITE_P(BothKinds, Eviction, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST_P(Eviction, BadPoliciesAreRefusedBeforeTheRegionIsLookedUp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string lru = "LRU keep fraction must be finite and in (0, 1]";
  const std::string low =
      "low-importance eviction thresholds must be finite and confidence must be between 0 and 1";
  // The region name passed with these cases does not exist, so getting the policy message shows
  // that the policy is checked first. NaN needs cases of its own because it compares false with
  // every bound, and a plain range test could let it through.
  const struct {
    Policy policy;
    std::string expected;
  } cases[] = {
      {{Policy::Stale{0}}, "stale eviction age must be greater than zero"},
      {{Policy::Stale{-5}}, "stale eviction age must be greater than zero"},
      {{Policy::Lru{0.0f}}, lru},
      {{Policy::Lru{-0.5f}}, lru},
      {{Policy::Lru{nan}}, lru},
      {{Policy::Lru{1.5f}}, lru},
      {{Policy::LowImportance{nan, 0.5f}}, low},
      {{Policy::LowImportance{0.5f, 1.5f}}, low},
      {{Policy::LowImportance{0.5f, -0.1f}}, low},
      {{Policy::LowImportance{INFINITY, 0.5f}}, low},
  };
  for (const auto& c : cases) EXPECT_EQ(evict(c.policy, "missing"), c.expected);
  EXPECT_EQ(evict({Policy::Lru{1e-45f}}), "evicted 0");  // a positive subnormal passes
  EXPECT_EQ(evict({Policy::Expired{}}, "missing"),
            "region 'missing' not found (call create_region first)");
}

TEST_P(Eviction, LruKeepsTheFractionMostRecentlyUsed) {
  // Atom 1 gets the time 10'000'000 and atom 10 gets 1'000'000, so the order of use is the reverse
  // of the id order and eviction by id would give a different result.
  region_.plant_range(1, 10);
  // Accessed in reverse id order: 10 is the oldest.
  for (std::int64_t id = 1; id <= 10; ++id)
    set(id, fmt::format("accessed_at = CAST({} AS TIMESTAMP)", (11 - id) * 1'000'000));
  EXPECT_EQ(remaining_after({Policy::Lru{1.0f}}, "evicted 0"), integers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Ten atoms times 0.5 makes five to evict, and the oldest are 6 to 10. The next call starts from
  // the five that are left.
  EXPECT_EQ(remaining_after({Policy::Lru{0.5f}}, "evicted 5"), integers({1, 2, 3, 4, 5}));
  // The count in single precision: 5 × (1 − 0.2f) rounds to 4 in f32 (3 in f64).
  EXPECT_EQ(remaining_after({Policy::Lru{0.2f}}, "evicted 4"), integers({1}));
}

TEST_P(Eviction, LruTiesGoToFewerAccessesThenLowerIdAndTheLedgerCounts) {
  region_.plant_range(1, 4);
  // Equal times leave the order to the access counts, except for atom 2, whose pending stamp is
  // newer than its row.
  for (std::int64_t id = 1; id <= 4; ++id) set(id, "accessed_at = CAST(1000 AS TIMESTAMP)");
  set(1, "access_count = 2");
  set(3, "access_count = 1");
  stamp(2, now_micros(), 1);  // recalled since open: later than the others
  // Two of four must go. Atom 2 counts as the most recent, and among the tied rest atom 1 has the
  // most accesses, so 3 and 4 are evicted.
  EXPECT_EQ(remaining_after({Policy::Lru{0.5f}}, "evicted 2"), integers({1, 2}));
  PlantedRegion few(memory(), "few", encrypted());
  // Three atoms times 0.25 is less than one whole atom, so nothing is evicted.
  few.plant_range(20, 22);
  auto kept = memory().evict("few", {Policy::Lru{0.75f}});  // floor(0.75) = 0
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, 0u);
}

TEST_P(Eviction, StaleExpiredAndLowImportanceSelectMutableAtomsOnly) {
  // The clock is read once, so that creation, expiry and stamp times are all measured from the
  // same instant.
  const std::int64_t now = now_micros();
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 1; id <= 6; ++id) {
    PlantedAtom atom = planted(id);
    atom.created_at = now;
    atoms.push_back(atom);
  }
  atoms[0].created_at = 1'000'000;  // old, never accessed
  atoms[1].created_at = 1'000'000;  // old, but recalled since open
  atoms[2].expires_at = now;        // expires now
  atoms[3].score = 0.1;             // unimportant
  atoms[3].confidence = 0.2;
  atoms[4] = planted(5, now);       // immutable: old, expired and unimportant
  atoms[4].created_at = 1'000'000;
  atoms[4].score = 0.1;
  atoms[4].confidence = 0.2;
  atoms[4].immutable = true;
  atoms[5].expires_at = now + 3'600'000'000;  // expires later
  region_.plant_all(atoms);
  // The row of atom 2 still looks old. Only this stamp keeps it out of the stale eviction below.
  stamp(2, now, 1);
  // The age is 60 seconds in microseconds. Atom 5 is just as old as atom 1 but immutable, so it
  // stays.
  EXPECT_EQ(remaining_after({Policy::Stale{60'000'000}}, "evicted 1"), integers({2, 3, 4, 5, 6}));
  EXPECT_EQ(remaining_after({Policy::Expired{}}, "evicted 1"), integers({2, 4, 5, 6}));
  // Atom 4 lies under both thresholds, with 0.1 against 0.2 and 0.2 against 0.3.
  EXPECT_EQ(remaining_after({Policy::LowImportance{0.2f, 0.3f}}, "evicted 1"),
            integers({2, 5, 6}));
  // A purge makes no exception for immutable atoms, so atom 5 goes as well.
  EXPECT_EQ(remaining_after({Policy::PurgeRegion{}}, "evicted 3"), integers({}));
}

TEST_P(Eviction, PredicateMatchTestsThePayloadAndSkipsErasedAtoms) {
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 1; id <= 4; ++id) {
    PlantedAtom atom = planted(id);
    // Odd atoms carry an extra key "n", so a match needs the filter to be contained in the
    // payload, not equal to it.
    atom.payload = id % 2 == 1 ? R"({"tag": "x", "n": 1})" : R"({"tag": "y"})";
    atoms.push_back(atom);
  }
  region_.plant_all(atoms);
  if (encrypted()) region_.erase_key(3);  // already erased: cannot be read, is not selected
  const Policy match{Policy::PredicateMatch{parse_json(R"({"tag": "x"})")}};
  EXPECT_EQ(evict(match), encrypted() ? "evicted 1" : "evicted 2");
  // In the encrypted region the row of atom 3 stays in the table although its payload has the
  // wanted tag.
  EXPECT_EQ(ids(), encrypted() ? integers({2, 3, 4}) : integers({2, 4}));
}

// An atom whose key slot has no valid copy cannot have its key erased: each
// policy that selects it refuses naming the store, as the reads do, and
// removes nothing, not even the atoms whose keys it could erase.
TEST_P(Eviction, AnAtomWhoseKeySlotIsUnreadableRefusesTheEvictionWhole) {
  if (!encrypted()) GTEST_SKIP() << "plaintext atoms have no key slot";
  const struct {
    const char* name;
    Policy policy;
  } cases[] = {
      {"purge", {Policy::PurgeRegion{}}},
      {"low importance", {Policy::LowImportance{0.9f, 0.95f}}},
      {"predicate", {Policy::PredicateMatch{parse_json(R"({"tag": "x"})")}}},
  };
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 1; id <= 3; ++id) {
    PlantedAtom atom = planted(id);
    atom.payload = R"({"tag": "x"})";
    atom.score = 0.1f;
    atom.confidence = 0.5f;
    atoms.push_back(atom);
  }
  // Scores of 0.1 and confidences of 0.5 are under the thresholds 0.9 and 0.95, and the payload
  // has the tag, so all three policies select all three atoms.
  region_.plant_all(atoms);
  region_.break_key(2);
  const std::string store = "'" + core()->atom_store().path() + "'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = evict(c.policy);
    EXPECT_NE(refused.find("of the atom key store " + store + " is damaged"), std::string::npos)
        << refused;
    EXPECT_NE(refused.find("atom 2 is bound to it"), std::string::npos) << refused;
    // Checked after every policy, because the next one needs the same three atoms to select from.
    EXPECT_EQ(ids(), integers({1, 2, 3}));
  }
}

TEST_P(Eviction, APinnedAtomFailsTheWholeEviction) {
  region_.plant_range(1, 3);
  {
    const std::uint64_t held = 2;
    // The pin lasts until the guard leaves this block. The purge at the end of the test succeeds
    // only because it runs after that.
    AtomUseGuard pinned = core()->acquire_atom_uses({&held, 1});
    if (encrypted()) {
      EXPECT_EQ(evict({Policy::PurgeRegion{}}), "memory atom 2 is in use by an external callback");
    }
  }
  if (!encrypted()) return;
  EXPECT_EQ(ids(), integers({1, 2, 3}));
  auto fetched = memory().fetch_one("notes", 1);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_TRUE(*fetched);  // nothing was erased, and no lock was left held
  EXPECT_EQ(evict({Policy::PurgeRegion{}}), "evicted 3");
}

TEST_P(Eviction, AnEvictedAtomTakesEveryRowPointingAtItAndNothingSelectedWritesNothing) {
  region_.plant_range(1, 2);
  other_.plant_range(100, 100);
  // Both edges point at atom 1, one from an atom of the other region and one from a neighbour that
  // survives, so clean-up cannot stop at edges that start at the evicted atom.
  run(core(), "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES (100, 1, "
              "'similar_to', 1.0), (2, 1, 'causes', 1.0)");
  run(core(), "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (100, 1)");
  run(core(), fmt::format("INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, "
                          "max_distance, kinds) VALUES ({}, 1, 1, 0.5, '[]')",
                          region_.id()));
  run(core(), fmt::format("INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, "
                          "atom_id) VALUES ({}, 'fact', 'k', 'r', 1)",
                          region_.id()));
  const std::uint64_t before = committed_txn();
  // No atom here has expired, so the eviction must finish without committing a transaction.
  EXPECT_EQ(evict({Policy::Expired{}}), "evicted 0");
  EXPECT_EQ(committed_txn(), before);
  set(1, "score = 0.0, confidence = 0.0");
  EXPECT_EQ(evict({Policy::LowImportance{0.1f, 0.1f}}), "evicted 1");
  EXPECT_TRUE(rows_of(core(), "SELECT src_id FROM memory_edges").empty());
  EXPECT_TRUE(rows_of(core(), "SELECT src_id FROM memory_similarity_edges").empty());
  EXPECT_TRUE(rows_of(core(), "SELECT src_id FROM memory_similarity_policies").empty());
  EXPECT_TRUE(rows_of(core(), "SELECT atom_id FROM memory_idempotency").empty());
  EXPECT_EQ(ids(), integers({2}));
}

}  // namespace
}  // namespace orvanta::mem::test
