// Fetching one atom by id, on plaintext and encrypted regions alike: the
// stored fields, what is not a live atom of the region, cancellation, the
// result budget, and that a fetch is not an access.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mem/atom_fixture.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/recall/read_limits.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

// The region is optional because SetUp builds it, once the parameter can be read. Atom 1 has a
// distinct value in every field, while atoms 2 and 3 are plain ones for tests that need only an
// id.
class FetchOne : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    region_.emplace(engine_.memory(), "notes", GetParam());
    PlantedAtom atom;
    atom.id = 1;
    atom.kind = "goal";
    atom.text = "find the key";
    atom.payload = R"({"n":1,"tags":["a"]})";
    atom.created_at = 42;
    // In microseconds this lies in the year 2096, so the atom has an expiry and is still live when
    // the test runs.
    atom.expires_at = 4'000'000'000'000'000;
    atom.score = 0.75;
    atom.confidence = 0.25;
    atom.immutable = true;
    region_->plant(atom);
    region_->plant_range(2, 3);
  }

  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  // The id of what fetch_one finds, -1 for none.
  std::int64_t found(std::string_view region, std::int64_t id) {
    // The result has two layers: the outer one holds an error or an answer, the inner one an atom
    // or none. An error fails the test here, so the -1 it also returns cannot pass unnoticed for a
    // missing atom.
    auto atom = memory().fetch_one(region, id);
    EXPECT_TRUE(atom) << atom.error().message();
    return atom && *atom ? (*atom)->id : -1;
  }

  EngineOnFile engine_;
  std::optional<PlantedRegion> region_;
};

TEST_P(FetchOne, ALiveAtomComesBackWithEveryStoredFieldAndNoQueryFields) {
  auto atom = memory().fetch_one("NoTeS", 1);
  ASSERT_TRUE(atom) << atom.error().message();
  ASSERT_TRUE(*atom);
  const UnsealedAtom& got = **atom;
  EXPECT_EQ(got.id, 1);
  EXPECT_EQ(got.kind, "goal");
  EXPECT_EQ(got.text, "find the key");
  std::string payload;
  // The payload is compared as written JSON text, so the order of its keys counts too.
  ASSERT_TRUE(sql::write_json_text(got.payload, payload));
  EXPECT_EQ(payload, R"({"n":1,"tags":["a"]})");
  EXPECT_FLOAT_EQ(got.importance, 0.75f);
  EXPECT_FLOAT_EQ(got.confidence, 0.25f);
  EXPECT_EQ(got.created_at, 42);
  EXPECT_EQ(got.expires_at, 4'000'000'000'000'000);
  EXPECT_TRUE(got.immutable);
  // These three are filled in by a search. A fetch by id has no query to measure against, so they
  // must be empty.
  EXPECT_FALSE(got.relevance);
  EXPECT_FALSE(got.distance);
  EXPECT_FALSE(got.graph_depth);
}

TEST_P(FetchOne, WhatIsNotALiveAtomOfTheRegionIsNoneNotAnError) {
  // Atom 4 expires at this very instant, so by the time of the fetch its expiry is reached. Atom 5
  // has a minute left, enough for the test to finish.
  const std::int64_t now = now_micros();
  const PlantedAtom expired = fact_atom(4, "expires now", now);
  const PlantedAtom later = fact_atom(5, "expires in a minute", now + 60'000'000);
  region_->plant_all({expired, later});
  PlantedRegion other(memory(), "other", GetParam());
  other.plant(fact_atom(9, "elsewhere"));
  if (GetParam()) region_->erase_key(3);  // the row stays, its key is gone

  struct Case {
    std::int64_t id;
    std::int64_t expected;
  };
  // Atom 9 lives in the other region, and 404 and -1 were never stored. Atom 3 is gone only where
  // there was a key to erase.
  const std::vector<Case> cases = {
      {4, -1}, {5, 5}, {9, -1}, {404, -1}, {-1, -1}, {3, GetParam() ? -1 : 3}, {2, 2}};
  for (const Case& c : cases) EXPECT_EQ(found("notes", c.id), c.expected) << "atom " << c.id;
  // Shows that atom 9 is live in its own region, so the -1 above comes from asking the wrong one.
  EXPECT_EQ(found("other", 9), 9);
  EXPECT_EQ(outcome(memory().fetch_one("nowhere", 1)),
            "region 'nowhere' not found (call create_region first)");
}

TEST_P(FetchOne, FetchingIsNotAnAccess) {
  // Takes the three columns that an access could change and compares them as stored, before and
  // after.
  const std::string sql =
      fmt::format("SELECT access_count, accessed_at, score FROM {} WHERE id = 2", region_->table());
  const std::vector<std::string> before = rows_of(core(), sql);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(found("notes", 2), 2);
  EXPECT_EQ(rows_of(core(), sql), before);
}

TEST_P(FetchOne, AResultBudgetSmallerThanTheAtomRefusesIt) {
  // "fact" + "atom 2" + the size estimate of {}.
  const std::uint64_t size = 4 + 6 + json_text_len_capped(parse_json("{}"), UINT64_MAX);
  auto budget = std::make_shared<ReadBudget>();
  // The per-item limit is far above the atom, so only the remaining amount, one byte short, can
  // cause the refusal.
  budget->max_value = 1000;
  budget->remaining = size - 1;
  BudgetScope scope(BudgetStack::Results, budget);
  EXPECT_EQ(outcome(memory().fetch_one("notes", 2)),
            fmt::format("memory read limit exceeded: item is {} bytes, per-item limit is 1000 "
                        "bytes, {} bytes remain",
                        size, size - 1));
  // A refused charge takes nothing from the budget.
  EXPECT_EQ(budget->remaining.load(), size - 1);
  // The budget is shared with the open scope, so the new amount applies to the next fetch. An
  // exact fit is accepted and leaves zero.
  budget->remaining = size;
  EXPECT_EQ(found("notes", 2), 2);
  EXPECT_EQ(budget->remaining.load(), 0u);
}

// The token is tripped while the fetch waits for the key-lifecycle lock,
// after its first check: the fetch fails and charges nothing.
TEST_P(FetchOne, ATokenTrippedDuringTheFetchFailsItWithNothingCharged) {
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  budget->remaining = 1000;
  // Declared outside the callback, so that the outcome can be checked after the helper returns.
  std::string result;
  trip_while_waiting_for_the_lock(core(), [&] {
    BudgetScope scope(BudgetStack::Results, budget);
    result = outcome(memory().fetch_one("notes", 2));
  });
  EXPECT_EQ(result, "the operation was cancelled");
  EXPECT_EQ(budget->remaining.load(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Regions, FetchOne, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plaintext";
                         });

// A sealed body changed in place fails the fetch with the unseal error
// instead of passing for a missing atom.
TEST(SealedFetchOne, AnAlteredSealedBodyFailsTheFetch) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", true);
  region.plant_range(1, 1);
  auto connection = connect(engine.core());
  const std::string select = fmt::format("SELECT sealed FROM {} WHERE id = 1", region.table());
  auto stored = connection.query(select);
  ASSERT_TRUE(stored && stored->rows.size() == 1);
  // The bytes are copied out of the query result so that they can be changed.
  std::vector<std::uint8_t> body(stored->rows[0][0].as_blob().begin(),
                                 stored->rows[0][0].as_blob().end());
  // One flipped bit in the middle keeps the length the same, so the failure comes from the content
  // and not from a short body.
  body[body.size() / 2] ^= 0x01;
  const sql::Value altered = sql::Value::blob(std::move(body));
  ASSERT_TRUE(connection.execute_params(
      fmt::format("UPDATE {} SET sealed = $1 WHERE id = 1", region.table()), {&altered, 1}));
  EXPECT_EQ(outcome(engine.memory().fetch_one("notes", 1)),
            "region content failed authentication (wrong key or erased region)");
}

}  // namespace
}  // namespace orvanta::mem::test
