// Live-atom checks and the vector check of every path: expiry, other
// regions, erased atom keys, repeated and empty id lists, and the two
// messages of validate_embedding.
#include <cmath>
#include <limits>

#include "mem/atom_fixture.h"
#include "mem/atoms/live_atoms.h"
#include "mem/clock.h"
#include "mem/embedding_checks.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mem::test {
namespace {

// Plants atoms straight into regions, asks the liveness checks about them and compares the verdict
// as text, either "ok" or the error message. The parameterised cases run on a sealed and on a
// plaintext region, with a second region beside it whose atoms must not count. An atom is live
// when it is stored in the region asked about, has not expired and, if sealed, still has its key.
// The id helper and validate_embedding are checked at the end without a database.
constexpr std::int64_t kPast = 1'000'000;  // 1970, long expired

class LiveAtoms : public ::testing::TestWithParam<bool> {
 protected:
  // Leaves atoms 5 and 6 live in 'r', 9 stored there but expired, and 7 stored in 'other'. The
  // tests below rely on these ids, and on 11 being planted nowhere.
  void SetUp() override {
    region_.emplace(engine_.memory(), "r", GetParam());
    other_.emplace(engine_.memory(), "other", GetParam());
    region_->plant_range(5, 6);
    PlantedAtom expired;
    expired.id = 9;
    expired.expires_at = kPast;
    region_->plant(expired);
    PlantedAtom elsewhere;
    elsewhere.id = 7;
    other_->plant(elsewhere);
  }

  std::string check(std::vector<std::int64_t> ids) {
    auto connection = connect(engine_.core());
    const AtomTableRef table{region_->table(), region_->id(), region_->encrypted()};
    return outcome(live_atoms_among(engine_.memory(), connection, table, "r", ids));
  }

  EngineOnFile engine_;
  std::optional<PlantedRegion> region_;
  std::optional<PlantedRegion> other_;
};

TEST_P(LiveAtoms, names_the_first_atom_that_is_not_live_in_the_order_given) {
  // The order given decides which id is blamed: {9, 11} names 9 and {11, 9} names 11, so a check
  // that reported the smallest missing id would fail the latter.
  EXPECT_EQ(check({5, 9}), "atom 9 is not live in region 'r'");
  EXPECT_EQ(check({9, 11}), "atom 9 is not live in region 'r'");
  EXPECT_EQ(check({11, 9}), "atom 11 is not live in region 'r'");
  EXPECT_EQ(check({5, 7}), "atom 7 is not live in region 'r'");  // another region's atom
  EXPECT_EQ(check({5, 6, 5}), "ok");
  EXPECT_EQ(check({}), "ok");
}

TEST_P(LiveAtoms, an_empty_list_runs_no_query) {
  auto connection = connect(engine_.core());
  // A query on this table name must fail, as the one-id call below shows. That makes the "ok" for
  // the empty list proof that no query ran.
  const AtomTableRef missing{"no_such_table", region_->id(), region_->encrypted()};
  EXPECT_EQ(outcome(live_atoms_among(engine_.memory(), connection, missing, "r", {})), "ok");
  const std::int64_t one[] = {5};
  EXPECT_NE(outcome(live_atoms_among(engine_.memory(), connection, missing, "r", one)), "ok");
}

// Only the listed atoms are read: an atom above a request's per-item read
// limit stored beside them does not fail the check.
TEST_P(LiveAtoms, an_oversized_atom_beside_the_listed_ones_is_not_read) {
  PlantedAtom big;
  big.id = 12;
  // 6 MiB of text against a 5 MiB limit. The atom is planted before the scope opens, so the
  // budgets bind just the two checks.
  big.text = std::string(std::size_t{6} << 20, 'x');
  region_->plant(big);
  RequestBudgetScope scope(request_budgets(std::uint64_t{10} << 20));  // per item 5 MiB
  EXPECT_EQ(check({6, 5}), "ok");
  EXPECT_EQ(check({5, 9}), "atom 9 is not live in region 'r'");
}

// Short lists go one key lookup each, longer ones as id lists: both keep
// exactly the listed atoms stored in the region and not expired, in
// ascending id order, whatever the list's length and repeats.
TEST_P(LiveAtoms, short_and_long_id_lists_keep_the_same_rows) {
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 20; id < 60; ++id) {
    PlantedAtom atom;
    atom.id = id;
    atom.text = "t";
    if (id % 5 == 0) atom.expires_at = kPast;
    // This overrides the line above: 35 is a multiple of both 5 and 7, so it ends with the far
    // expiry and stays live, as kept expects.
    if (id % 7 == 0) atom.expires_at = std::int64_t{4'000'000'000'000'000};
    if (id % 11 == 0) {
      other_->plant(atom);
      continue;
    }
    region_->plant(atom);
  }
  auto connection = connect(engine_.core());
  const AtomTableRef table{region_->table(), region_->id(), region_->encrypted()};
  const auto kept = [](std::int64_t id) {
    const bool expired = id % 5 == 0 && id % 7 != 0;
    return (id >= 20 && id < 60 && !expired && id % 11 != 0) || id == 5 || id == 6;
  };
  for (std::size_t count : {1u, 3u, 9u, 15u, 16u, 17u, 40u, 70u}) {
    std::vector<std::int64_t> ids;
    // Steps of 7 modulo 67 give unsorted ids between 65 and -1, some never stored. Three ids are
    // 65, 58, 51 and must yield the rows 51, 58. As 67 is prime, nothing repeats before the 68th
    // id, so the 70-id list alone has repeats: 65, 58 and 51 again.
    for (std::size_t i = 0; i < count; ++i) ids.push_back(static_cast<std::int64_t>(65 - (i * 7) % 67));
    std::vector<std::int64_t> expected;
    for (std::int64_t id : sorted_unique_ids(ids)) {
      if (kept(id)) expected.push_back(id);
    }
    std::vector<sql::Row> rows;
    ASSERT_EQ(outcome(select_unexpired_rows(connection, "id, kind", table, now_micros(),
                                            ids, rows)),
              "ok");
    std::vector<std::int64_t> got;
    for (const sql::Row& row : rows) {
      ASSERT_EQ(row.size(), 2u);
      got.push_back(row[0].as_integer());
    }
    EXPECT_EQ(got, expected) << count << " ids";
  }
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, LiveAtoms, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sealed" : "plaintext"; });

TEST(LiveAtomsSealed, an_atom_whose_key_was_erased_is_not_live_in_either_check) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "r", true);
  region.plant_range(5, 7);
  region.erase_key(6);
  auto connection = connect(engine.core());
  const AtomTableRef table{region.table(), region.id(), true};
  const std::int64_t ids[] = {5, 6, 7};
  EXPECT_EQ(outcome(live_atoms_among(engine.memory(), connection, table, "r", ids)),
            "atom 6 is not live in region 'r'");

  // The row of atom 6 is still in the table and comes back here; it is the lookup in the key store
  // that must drop it.
  auto rows = connection.query(fmt::format("SELECT id, key_slot, key_gen FROM {} ORDER BY id",
                                           region.table()));
  ASSERT_TRUE(rows);
  EXPECT_EQ(live_ids_among_rows(engine.core().get(), rows->rows, nullptr).value(),
            (std::vector<std::int64_t>{5, 7}));
  // Without a key store (a plaintext table) every row counts.
  EXPECT_EQ(live_ids_among_rows(nullptr, rows->rows, nullptr).value(),
            (std::vector<std::int64_t>{5, 6, 7}));
  // A token tripped beforehand must give the error, not a partial list of ids.
  auto cancel = std::make_shared<CancelToken>();
  cancel->trip();
  EXPECT_EQ(outcome(live_ids_among_rows(engine.core().get(), rows->rows, cancel)),
            "the operation was cancelled");
}

// The selection test above builds its expected lists with this helper, so its order and its
// dropping of repeats are pinned separately.
TEST(LiveAtomsIds, sorted_unique_ids_sorts_and_drops_repeats) {
  const std::int64_t ids[] = {3, 1, 3, 2};
  EXPECT_EQ(sorted_unique_ids(ids), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(sorted_unique_ids({}).empty());
}

TEST(ValidateEmbedding, checks_length_then_finiteness) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> vector;
    const char* label;
    const char* expected;
  };
  // The second case has a wrong length and non-finite values, and the length is what must be
  // reported. In the fourth, both components are bad and the lower index is named.
  const Case cases[] = {
      {{1, 2, 3}, "query", "region 'r' exists with dim 2, embedder has dim 3"},
      {{nan, inf, 1}, "query", "region 'r' exists with dim 2, embedder has dim 3"},
      {{0, nan}, "query", "query embedding for region 'r' has a non-finite component at index 1"},
      {{-inf, nan}, "passage",
       "passage embedding for region 'r' has a non-finite component at index 0"},
      {{0, 0}, "query", "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validate_embedding("r", 2, c.vector, c.label)), c.expected) << c.expected;
  EXPECT_EQ(validate_embedding("r", 2, std::vector<float>{}, "query").error().kind(),
            MemoryError::Kind::DimensionMismatch);
}

}  // namespace
}  // namespace orvanta::mem::test
