// Non-semantic reads: Memory::scan_atoms, MemoryMaintenance::fetch and
// Memory::fetch_last over plaintext and sealed regions alike: windows and
// cursors, time bounds, expiry, erased atom keys, payload filters on both
// kinds, read budgets, missing key stores, re-embed marks, cancellation.
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/cancel_scope.h"
#include "core/key_slot_paths.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/recall/read_limits.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {
namespace {

// Plants atoms in a region of a file-backed engine and checks which ids each read path returns and
// how it fails. The AtomReads cases run over plaintext and sealed regions, and through both
// scan_atoms and fetch_region, so one expected list has to hold for every combination. SetUp
// plants live atoms and an expired one; a test adds atoms, a mark or a budget, then calls read for
// the raw Result or ids for the bare id list. The SealedAtomReads cases build their own engine,
// because they erase keys, span pages or bypass the key store. FetchLast repeats the lookup by
// kind for both region kinds.
sql::JsonValue json(std::string_view text) {
  sql::CancelPoll poll;
  return sql::json_parse_text(text, poll).value();
}

// Which read a case goes through.
enum class Reader { Scan, Maintenance };

// The bool parameter chooses a sealed region over a plaintext one, and the Reader chooses the call
// that read makes.
class AtomReads : public ::testing::TestWithParam<std::tuple<bool, Reader>> {
 protected:
  void SetUp() override {
    region_.emplace(engine_.memory(), "r", std::get<0>(GetParam()));
    // Atom n is created at n seconds, in microseconds: atom 4 reads back with created_at
    // 4'000'000. The time window cases count on this.
    region_->plant_range(1, 10);
    // The expired atom has the highest id and the latest creation time, so a read that ignored
    // expiry would show it at once: "newest limit 3" would give 9, 10, 11.
    PlantedAtom expired;
    expired.id = 11;
    expired.created_at = 11'000'000;
    expired.expires_at = 1;
    region_->plant(expired);
  }

  // The region is planted as "r" but read as "R" by default, so these reads also need the name
  // lookup to ignore case.
  Result<std::vector<UnsealedAtom>, MemoryError> read(const FetchQuery& query,
                                                      std::string_view name = "R") {
    if (std::get<1>(GetParam()) == Reader::Scan) return engine_.memory().scan_atoms(name, query);
    return MemoryMaintenance(engine_.core()).fetch_region(name, query);
  }
  std::vector<std::int64_t> ids(const FetchQuery& query) {
    // A failed read is reported here and then gives an empty list, so a case that expects no ids
    // still fails on an error.
    auto hits = read(query);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? ids_of(*hits) : std::vector<std::int64_t>{};
  }

  EngineOnFile engine_;
  // Optional because it can only be built in SetUp, and declared after engine_ so that it is
  // destroyed before the engine whose memory it was given.
  std::optional<PlantedRegion> region_;
};

TEST_P(AtomReads, windows_cursors_and_time_bounds_come_back_in_ascending_id) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    const char* label;
    FetchQuery query;
    Ids expected;
  };
  // Builds a query inside the table from a lambda that sets just the fields of interest; the
  // others keep their defaults.
  auto q = [](auto&& set) {
    FetchQuery query;
    set(query);
    return query;
  };
  // Newest picks the window from the top, yet the result is still ascending. With after_id 7 and
  // limit 5 the cursor is the tighter bound, leaving 8, 9, 10. 2^63 is one more than a signed
  // 64-bit integer holds, so it must act as a very large limit and not turn negative. The time
  // window is half open: 3 s is in, 5 s is out.
  const Case cases[] = {
      {"newest limit 3", q([](FetchQuery& f) { f.newest = true, f.limit = 3; }), {8, 9, 10}},
      {"newest after 7 limit 5",
       q([](FetchQuery& f) { f.newest = true, f.after_id = 7, f.limit = 5; }), {8, 9, 10}},
      {"after 7", q([](FetchQuery& f) { f.after_id = 7; }), {8, 9, 10}},
      {"limit 2", q([](FetchQuery& f) { f.limit = 2; }), {1, 2}},
      {"limit 2^63", q([](FetchQuery& f) { f.limit = 1ULL << 63; }), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"created 3s to before 5s",
       q([](FetchQuery& f) { f.created_from = 3'000'000, f.created_before = 5'000'000; }), {3, 4}},
      {"kind", q([](FetchQuery& f) { f.kind = "other"; }), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.label;

  // A default query has no filter and gives the ten live atoms, so index 3 is atom 4 and the
  // expired atom 11 is absent.
  auto all = read(FetchQuery{}).value();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[3].text, "atom 4");
  EXPECT_EQ(all[3].kind, "fact");
  EXPECT_EQ(all[3].created_at, 4'000'000);
  EXPECT_FLOAT_EQ(all[3].importance, 0.5f);
  // Nothing was ranked, so relevance stays unset instead of reading as a score of zero.
  EXPECT_FALSE(all[3].relevance.has_value());
}

TEST_P(AtomReads, limit_zero_reads_nothing_but_a_missing_region_still_fails) {
  FetchQuery none;
  none.limit = 0;
  EXPECT_TRUE(read(none).value().empty());
  // A limit of zero must not skip the region lookup, or a misspelt name would look like an empty
  // region.
  EXPECT_EQ(outcome(read(none, "absent")), "region 'absent' not found (call create_region first)");
}

TEST_P(AtomReads, payload_filters_match_by_containment_with_numbers_kept_apart) {
  PlantedAtom one;
  one.id = 20;
  one.payload = R"({"n": 1, "tag": "x"})";
  region_->plant(one);
  PlantedAtom real;
  real.id = 21;
  real.payload = R"({"n": 1.0})";
  region_->plant(real);
  FetchQuery query;
  // Atom 20 matches although it also carries a tag, since the filter only has to be contained in
  // the payload. Atom 21 stays out because integer 1 and real 1.0 count as different values.
  query.payload_filter = json(R"({"n": 1})");
  EXPECT_EQ(ids(query), (std::vector<std::int64_t>{20}));
  query.payload_filter = json(R"({"n": 1.0})");
  EXPECT_EQ(ids(query), (std::vector<std::int64_t>{21}));
  // The number form also survives storage: 1.0 is written back as 1.0, not as 1.
  auto hit = read(query).value();
  std::string payload;
  ASSERT_TRUE(sql::write_json_text(hit.at(0).payload, payload));
  EXPECT_EQ(payload, R"({"n":1.0})");
}

TEST_P(AtomReads, a_region_stopped_mid_reembedding_is_refused) {
  // Plants the mark of an unfinished re-embedding directly in the region's metadata. The UPDATE
  // has no WHERE clause, which suits a database with one region.
  run(engine_.core(), "UPDATE memory_regions SET metadata = CAST('" + mark_json("m2", "vectors") +
                          "' AS JSONB)");
  EXPECT_EQ(outcome(read(FetchQuery{})),
            "region 'r' stopped during re-embedding to 'm2'; resume reembed_region before using "
            "it");
}

TEST_P(AtomReads, a_result_budget_too_small_refuses_the_read) {
  auto budget = std::make_shared<ReadBudget>();
  // The cap on a single value is generous, so it is the remaining total of 100 that ten atoms
  // overrun.
  budget->max_value = 1 << 20;
  budget->remaining.store(100);
  // The two readers are held to different stacks: the scan to the row budget, the maintenance
  // fetch to the result budget. The scope has to stay open until the read below is done.
  BudgetScope rows(std::get<1>(GetParam()) == Reader::Scan ? BudgetStack::Rows
                                                          : BudgetStack::Results,
                   budget);
  EXPECT_EQ(read(FetchQuery{}).error().kind(), MemoryError::Kind::ReadLimitExceeded);
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, AtomReads,
    ::testing::Combine(::testing::Bool(), ::testing::Values(Reader::Scan, Reader::Maintenance)),
    [](const auto& info) {
      // The suffixes make names such as "sealed_scan", built from letters and underscores because
      // test names may not hold other punctuation.
      return std::string(std::get<0>(info.param) ? "sealed" : "plaintext") +
             (std::get<1>(info.param) == Reader::Scan ? "_scan" : "_maintenance");
    });

TEST(SealedAtomReads, an_erased_atom_is_passed_over_without_counting_toward_the_limit) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "r", true);
  region.plant_range(1, 3);
  region.erase_key(2);
  FetchQuery query;
  // If the erased atom 2 used up a place, a limit of 2 would end the read at {1}.
  query.limit = 2;
  EXPECT_EQ(ids_of(engine.memory().scan_atoms("r", query).value()),
            (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(ids_of(MemoryMaintenance(engine.core()).fetch_region("r", query).value()),
            (std::vector<std::int64_t>{1, 3}));
  // From the top the read takes 3, passes over 2 and takes 1, which comes back ascending as the
  // same list.
  query.newest = true;
  EXPECT_EQ(ids_of(engine.memory().scan_atoms("r", query).value()),
            (std::vector<std::int64_t>{1, 3}));
}

TEST(SealedAtomReads, a_filter_matching_only_the_last_of_5000_atoms_is_found_on_the_second_page) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "r", true);
  std::vector<PlantedAtom> atoms(5000);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    atoms[i].id = static_cast<std::int64_t>(i + 1);
    // Index 4999 becomes id 5000, the only payload with last set to true. A read that gave up
    // after a first page without matches would return nothing.
    atoms[i].payload = i + 1 == atoms.size() ? R"({"last": true})" : R"({"last": false})";
  }
  region.plant_all(atoms);
  FetchQuery query;
  query.payload_filter = json(R"({"last": true})");
  EXPECT_EQ(ids_of(engine.memory().scan_atoms("r", query).value()),
            (std::vector<std::int64_t>{5000}));
  EXPECT_EQ(ids_of(MemoryMaintenance(engine.core()).fetch_region("r", query).value()),
            (std::vector<std::int64_t>{5000}));
  query.payload_filter.reset();
  // Without the filter the limit equals the number of atoms, so the full list has to be put
  // together across pages.
  query.limit = 5000;
  EXPECT_EQ(engine.memory().scan_atoms("r", query).value().size(), 5000u);

  // A token tripped while the pages are read ends the scan with no partial list.
  auto cancel = std::make_shared<CancelToken>();
  // Starts as an empty list only because the Result needs some value; the thread overwrites it,
  // and it is read after join.
  Result<std::vector<UnsealedAtom>, MemoryError> scanned = std::vector<UnsealedAtom>{};
  std::thread scanner([&] {
    ScopedCancel scope(engine.core().get(), cancel);
    scanned = engine.memory().scan_atoms("r", query);
  });
  // The pause makes it likely, not certain, that the trip lands during the scan. Hence both a full
  // list and a cancellation are accepted below, but a list of any other length is not.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel->trip();
  scanner.join();
  if (scanned) {
    EXPECT_EQ(scanned->size(), 5000u);
  } else {
    EXPECT_EQ(scanned.error().message(), "the operation was cancelled");
  }
  // With the token tripped before the scan starts, the outcome no longer depends on timing.
  ScopedCancel scope(engine.core().get(), cancel);
  EXPECT_EQ(outcome(engine.memory().scan_atoms("r", query)), "the operation was cancelled");
}

TEST(SealedAtomReads, a_missing_atom_key_store_is_named) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "r", true);
  // Inserting the row by SQL goes round the sealing path, so the row names slot 0 at generation 1
  // while no key was ever placed for it.
  run(engine.core(),
      "INSERT INTO " + region.table() +
          " (id, region_id, kind, sealed, key_slot, key_gen, created_at, accessed_at) VALUES (1, " +
          std::to_string(region.id()) +
          ", 'fact', X'00', 0, 1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  // The path is derived from this engine's own key file, so the expected message holds wherever
  // the scratch database lies.
  const std::string missing = "the atom key store " +
                              atom_store_path(engine.core()->key_file_path()) +
                              " is missing: the atoms of encrypted regions cannot be read until "
                              "the file is put back";
  EXPECT_EQ(outcome(MemoryMaintenance(engine.core()).fetch_region("r", FetchQuery{})), missing);
  EXPECT_EQ(outcome(engine.memory().scan_atoms("r", FetchQuery{})), missing);
}

// The parameter tells whether the region is sealed. Ids 2 and 4 are of kind "even", 1 and 3 of
// kind "odd", and "gone" has a single, expired atom.
class FetchLast : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    region_.emplace(engine_.memory(), "r", GetParam());
    for (std::int64_t id = 1; id <= 4; ++id) {
      PlantedAtom atom;
      atom.id = id;
      atom.kind = id % 2 == 0 ? "even" : "odd";
      // Text grows by 50 bytes per id, so atom 4 has 200 bytes, which the budget test relies on.
      atom.text = std::string(static_cast<std::size_t>(id) * 50, 'x');
      region_->plant(atom);
    }
    PlantedAtom expired;
    expired.id = 5;
    expired.kind = "gone";
    expired.expires_at = 1;
    region_->plant(expired);
  }
  // The Result carries a failure and the optional inside it carries "no such atom". Both end as
  // nullopt here, but a failure is reported first.
  std::optional<std::int64_t> last(std::string_view kind) {
    auto hit = engine_.memory().fetch_last("R", kind);
    EXPECT_TRUE(hit) << hit.error().message();
    return hit && *hit ? std::optional<std::int64_t>((*hit)->id) : std::nullopt;
  }

  EngineOnFile engine_;
  std::optional<PlantedRegion> region_;
};

TEST_P(FetchLast, gives_the_newest_live_atom_of_the_kind) {
  EXPECT_EQ(last("even"), 4);
  EXPECT_EQ(last("odd"), 3);
  // A kind whose only atom expired and a kind that was never planted both give no atom, and
  // neither is an error.
  EXPECT_EQ(last("gone"), std::nullopt);
  EXPECT_EQ(last("none"), std::nullopt);
  if (GetParam()) {
    // With its key erased, atom 4 no longer counts as the newest; the lookup falls back to atom 2
    // instead of failing.
    region_->erase_key(4);
    EXPECT_EQ(last("even"), 2);
  }
}

TEST_P(FetchLast, the_result_budget_refuses_what_the_row_budget_admitted) {
  auto rows = std::make_shared<ReadBudget>();
  rows->max_value = 1 << 20;
  rows->remaining.store(1 << 20);
  auto results = std::make_shared<ReadBudget>();
  // Atom 4 has 200 bytes of text, over this cap of 150 for one value, while the row budget's cap
  // of 2^20 lets it through.
  results->max_value = 150;
  results->remaining.store(1 << 20);
  BudgetScope row_scope(BudgetStack::Rows, rows);
  BudgetScope result_scope(BudgetStack::Results, results);
  auto hit = engine_.memory().fetch_last("r", "even");  // 200 bytes of text
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().kind(), MemoryError::Kind::ReadLimitExceeded);
  EXPECT_LT(rows->remaining.load(), 1u << 20);  // the row budget took it first
  // The refused value was not charged: the result budget still holds all it started with.
  EXPECT_EQ(results->remaining.load(), 1u << 20);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, FetchLast, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sealed" : "plaintext"; });

}  // namespace
}  // namespace orvanta::mem::test
