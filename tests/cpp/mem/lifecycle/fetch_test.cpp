// Fetching atoms by id, on plaintext and encrypted regions alike, through the
// engine and through the embedder-free maintenance handle: request order,
// none for what is not a live atom of the region, the checks that come
// before any lookup, and the result budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mem/atom_fixture.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/recall/read_limits.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

// The ids of a fetch result, -1 for none.
std::vector<std::int64_t> slots_of(const std::vector<std::optional<UnsealedAtom>>& fetched) {
  // The output has one entry per slot, so position i still answers the id at position i of the
  // request.
  std::vector<std::int64_t> out;
  for (const auto& atom : fetched) out.push_back(atom ? atom->id : -1);
  return out;
}

// The parameter pairs the kind of region with the way in, so the same expectations run against
// Memory and MemoryMaintenance over one database. Atoms 1 to 5 are in the region at the start of
// every test.
class FetchByIds : public ::testing::TestWithParam<std::tuple<bool, Path>> {
 protected:
  void SetUp() override {
    region_.emplace(engine_.memory(), "notes", encrypted());
    region_->plant_range(1, 5);
  }

  static bool encrypted() { return std::get<0>(GetParam()); }
  static bool maintenance() { return std::get<1>(GetParam()) == Path::Maintenance; }
  Memory& memory() { return engine_.memory(); }
  Result<std::vector<std::optional<UnsealedAtom>>, MemoryError> fetch_by_ids(
      std::string_view region, std::span<const std::int64_t> ids) {
    // The maintenance handle is made anew for each call from the engine's own core, so it sees
    // what the tests planted and obeys the token they set there.
    if (maintenance()) return MemoryMaintenance(engine_.core()).fetch_by_ids(region, ids);
    return memory().fetch_by_ids(region, ids);
  }

  EngineOnFile engine_;
  std::optional<PlantedRegion> region_;
};

TEST_P(FetchByIds, AtomsComeBackInRequestOrderWithNoneForMissingIds) {
  // The ids are not ascending and the unknown one is in the middle, so sorted or compacted output
  // would fail.
  const std::vector<std::int64_t> ids = {5, 999, 2};
  auto fetched = fetch_by_ids("Notes", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(slots_of(*fetched), (std::vector<std::int64_t>{5, -1, 2}));
  EXPECT_EQ((*fetched)[0]->text, "atom 5");
  EXPECT_EQ((*fetched)[0]->kind, "fact");
  EXPECT_EQ((*fetched)[0]->created_at, 5'000'000);
  EXPECT_FLOAT_EQ((*fetched)[2]->importance, 0.5f);
}

TEST_P(FetchByIds, RequestOrderHoldsAcrossChunksOf4096Ids) {
  // Atom 4, then 4095 ids that are not stored, then atom 2 makes 4097 ids, one more than a chunk
  // holds.
  std::vector<std::int64_t> ids = {4};
  for (std::int64_t missing = 1000; ids.size() < 4096; ++missing) ids.push_back(missing);
  ids.push_back(2);  // the first id of the second chunk
  auto fetched = fetch_by_ids("notes", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_EQ(fetched->size(), 4097u);
  EXPECT_EQ(fetched->front()->id, 4);
  EXPECT_EQ(fetched->back()->id, 2);
  // Only the two stored atoms may be present, so a result put in the wrong place between them is
  // caught too.
  EXPECT_EQ(
      std::count_if(fetched->begin(), fetched->end(), [](const auto& a) { return a.has_value(); }),
      2);
}

TEST_P(FetchByIds, AtomsThatAreNotLiveInTheRegionComeBackNone) {
  PlantedAtom expired;
  expired.id = 6;
  expired.text = "expired";
  // One microsecond after the epoch, which is past for a current clock.
  expired.expires_at = 1;
  region_->plant(expired);
  PlantedRegion other(memory(), "other", encrypted());
  PlantedAtom elsewhere;
  elsewhere.id = 7;
  elsewhere.text = "elsewhere";
  other.plant(elsewhere);
  std::vector<std::int64_t> ids = {6, 7, 1};
  if (encrypted()) {
    // A plaintext atom has no key to erase, so this id joins the request only for encrypted
    // regions.
    region_->erase_key(3);
    ids.push_back(3);
  }
  auto fetched = fetch_by_ids("notes", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  std::vector<std::int64_t> expected = {-1, -1, 1};
  if (encrypted()) expected.push_back(-1);
  EXPECT_EQ(slots_of(*fetched), expected);
  // One id is read by a statement of its own, with no transaction around
  // it: each answers as it did in the list.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto alone = fetch_by_ids("notes", std::span(ids).subspan(i, 1));
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(slots_of(*alone), std::vector<std::int64_t>{expected[i]}) << ids[i];
  }
}

TEST_P(FetchByIds, OneAlteredSealedAtomFailsTheWholeFetch) {
  if (!encrypted()) GTEST_SKIP() << "plaintext rows carry no authentication";
  // The body put into row 4 is a genuine one, sealed for atom 1. It must still fail there, because
  // a body is valid only for the atom it was sealed for.
  run(engine_.core(), fmt::format("UPDATE {0} SET sealed = (SELECT sealed FROM {0} WHERE id = 1) "
                                  "WHERE id = 4",
                                  region_->table()));
  const std::vector<std::int64_t> ids = {2, 4};
  EXPECT_EQ(outcome(fetch_by_ids("notes", ids)),
            "region content failed authentication (wrong key or erased region)");
  // A single id is read in another way than a list, so the same failure is checked there as well.
  const std::int64_t altered = 4;
  EXPECT_EQ(outcome(fetch_by_ids("notes", {&altered, 1})),
            "region content failed authentication (wrong key or erased region)");
  // The altered row hurts only the requests that name it.
  const std::vector<std::int64_t> intact = {2, 3};
  EXPECT_EQ(outcome(fetch_by_ids("notes", intact)), "ok");
}

TEST_P(FetchByIds, EmptyListsRepeatsAndCancellationComeFirst) {
  const std::vector<std::int64_t> none;
  // Through the engine an empty list is answered before the region is looked up, so even an
  // unknown region gives an empty result.
  auto empty = fetch_by_ids("no such region", none);
  if (maintenance()) {
    // The maintenance fetch resolves the region first, then reads nothing.
    EXPECT_EQ(outcome(empty), "region 'no such region' not found (call create_region first)");
    empty = fetch_by_ids("notes", none);
  }
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  // Id 7 is not stored in the region and the first region does not exist, yet the duplicate is
  // what gets reported. The check looks at the list alone.
  const std::vector<std::int64_t> repeated = {7, 3, 7};
  EXPECT_EQ(outcome(fetch_by_ids("no such region", repeated)),
            "atom ids must be unique; duplicate id 7");
  EXPECT_EQ(outcome(fetch_by_ids("notes", repeated)),
            "atom ids must be unique; duplicate id 7");
  auto token = std::make_shared<CancelToken>();
  token->trip();
  // The token is set on the core, which both ways in share. The region is unknown here, so the
  // message shows that cancellation is noticed before the lookup.
  engine_.core()->set_cancel_token(token);
  const std::vector<std::int64_t> one = {1};
  EXPECT_EQ(outcome(fetch_by_ids("no such region", one)), "the operation was cancelled");
  // With the token removed the same call gets as far as the region lookup.
  engine_.core()->set_cancel_token(nullptr);
  EXPECT_EQ(outcome(fetch_by_ids("no such region", one)),
            "region 'no such region' not found (call create_region first)");
}

TEST_P(FetchByIds, AResultBudgetTooSmallForTheSecondAtomFailsAndKeepsTheFirstCharge) {
  const std::vector<std::int64_t> ids = {1, 2};
  // "fact" + "atom 1" + the size estimate of {}.
  const std::uint64_t one_atom = 4 + 6 + json_text_len_capped(parse_json("{}"), UINT64_MAX);
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  // The first atom takes its whole size and leaves 3 bytes, which is too little for the second
  // atom of the same size.
  budget->remaining = one_atom + 3;
  BudgetScope scope(BudgetStack::Results, budget);
  EXPECT_EQ(outcome(fetch_by_ids("notes", ids)),
            fmt::format("memory read limit exceeded: item is {} bytes, per-item limit is 1000 "
                        "bytes, 3 bytes remain",
                        one_atom));
  // The charge for the first atom is not given back, although the caller receives no atoms.
  EXPECT_EQ(budget->remaining.load(), 3u);
}

// Only the requested atoms are read and charged: an atom above the
// request's per-item limit fails a fetch that asks for it, never one of its
// neighbours.
TEST_P(FetchByIds, AnAtomAboveThePerItemLimitFailsOnlyTheFetchThatAsksForIt) {
  PlantedAtom big;
  big.id = 6;
  // The text is 6 MiB, above the per-item limit of 5 MiB but within the 10 MiB that the request
  // has in total, so only the per-item limit can refuse it.
  big.text = std::string(std::size_t{6} << 20, 'x');
  region_->plant(big);
  constexpr std::uint64_t kPerItem = std::uint64_t{5} << 20;
  RequestBudgetScope scope(request_budgets(2 * kPerItem));
  // Both ids lie next to or below the big atom. Reading more rows than were asked for would run
  // into the limit here.
  const std::vector<std::int64_t> others = {5, 2};
  auto fetched = fetch_by_ids("notes", others);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(slots_of(*fetched), others);
  EXPECT_EQ((*fetched)[0]->text, "atom 5");

  const std::vector<std::int64_t> with_big = {2, 6};
  const std::string refused = outcome(fetch_by_ids("notes", with_big));
  EXPECT_TRUE(refused.starts_with("memory read limit exceeded: item is ")) << refused;
  EXPECT_NE(refused.find(fmt::format("per-item limit is {} bytes", kPerItem)), std::string::npos)
      << refused;
}

TEST_P(FetchByIds, RememberedAtomsReadBackWhole) {
  // The payload names "tags" before "n", while the text read back below has "n" first. Key order
  // is not kept as given.
  AtomInput input = atom("remembered text", R"({"tags":["a","b"],"n":1})");
  input.created_at = 42;
  input.expires_at = 4'000'000'000'000'000;
  input.immutable = true;
  input.confidence = 0.25f;
  // Ids past the planted ones.
  run(engine_.core(), "UPDATE memory_meta SET value = 100 WHERE key = 'next_atom_id'");
  auto id = memory().remember("notes", input);
  ASSERT_TRUE(id) << id.error().message();
  const std::vector<std::int64_t> ids = {*id};
  auto fetched = fetch_by_ids("notes", ids);
  // Checks both the call and the slot, because an atom that is not live would give success with an
  // empty slot.
  ASSERT_TRUE(fetched && fetched->front()) << outcome(fetched);
  const UnsealedAtom& got = *fetched->front();
  EXPECT_EQ(got.text, "remembered text");
  std::string payload;
  ASSERT_TRUE(sql::write_json_text(got.payload, payload));
  EXPECT_EQ(payload, R"({"n":1,"tags":["a","b"]})");
  EXPECT_EQ(got.created_at, 42);
  EXPECT_EQ(got.expires_at, 4'000'000'000'000'000);
  EXPECT_TRUE(got.immutable);
  EXPECT_FLOAT_EQ(got.confidence, 0.25f);
}

// An atom as text, every field the fetch hands out.
std::string atom_text(const UnsealedAtom& atom) {
  // Turning atoms into text lets tests compare all these fields at once, and a mismatch prints
  // both atoms in full. A missing expiry is written as "-", so it cannot be taken for a time.
  std::string payload;
  EXPECT_TRUE(sql::write_json_text(atom.payload, payload));
  return fmt::format("{} {} {} {} {} {} {} {} {}", atom.id, atom.kind, atom.text, payload,
                     atom.importance, atom.confidence, atom.immutable, atom.created_at,
                     atom.expires_at ? std::to_string(*atom.expires_at) : "-");
}

// Thousands of ids in a scrambled order, over atoms of every state: live,
// deleted, forgotten, expired, with an erased key, of another region, and
// never stored; against the region read whole page by page.
TEST_P(FetchByIds, ManyIdsGiveWhatThePagedReadGivesForThem) {
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 10; id < 3000; ++id) {
    PlantedAtom atom;
    atom.id = id;
    atom.kind = id % 3 == 0 ? "event" : "fact";
    atom.text = fmt::format("text {}", id);
    atom.payload = fmt::format(R"({{"n":{},"tag":"t{}"}})", id, id % 7);
    atom.created_at = id * 10;
    atom.score = 0.25 * static_cast<double>(id % 4);
    // The next line can overwrite this one. Atom 143 is a multiple of both 11 and 13, so it ends
    // up with the later expiry and stays live.
    if (id % 11 == 0) atom.expires_at = 1;                        // expired
    if (id % 13 == 0) atom.expires_at = 4'000'000'000'000'000;  // not yet
    atoms.push_back(atom);
  }
  region_->plant_all(atoms);
  PlantedRegion other(memory(), "other", encrypted());
  other.plant_range(3000, 3100);
  // Deleted by plain SQL, behind the back of the memory layer, unlike the atoms that are forgotten
  // below.
  run(engine_.core(), fmt::format("DELETE FROM {} WHERE id % 17 = 0", region_->table()));
  std::vector<std::int64_t> forgotten;
  // The ids are 19, 209, 399 and so on. Among them is 969, which is 17 × 57 and therefore already
  // deleted, and the call to forget must still succeed.
  for (std::int64_t id = 19; id < 3000; id += 190) forgotten.push_back(id);
  ASSERT_TRUE(MemoryMaintenance(engine_.core()).forget("notes", forgotten, true));
  if (encrypted())
    for (std::int64_t id = 23; id < 3000; id += 230) region_->erase_key(id);

  FetchQuery whole;
  // The limit is far above the roughly 3000 rows, so the page read holds the whole region and can
  // serve as the reference.
  whole.limit = 100'000;
  auto paged = MemoryMaintenance(engine_.core()).fetch_region("notes", whole);
  ASSERT_TRUE(paged) << paged.error().message();
  std::map<std::int64_t, std::string> expected;
  for (const UnsealedAtom& atom : *paged) expected[atom.id] = atom_text(atom);
  // Guards against a reference so small that the comparison below would prove little.
  ASSERT_GT(expected.size(), 2000u);

  std::vector<std::int64_t> ids;
  // 7919 is prime and does not divide 3300, so the products run through all remainders once: 1,
  // 1320, 2639 and so on. The ids must not repeat, since a request with duplicates is refused.
  for (std::int64_t i = 0; i < 3300; ++i) ids.push_back((i * 7919) % 3300 + 1);  // 1..3300 scrambled
  for (std::int64_t missing : {-5, 1'000'000}) ids.push_back(missing);
  auto fetched = fetch_by_ids("notes", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_EQ(fetched->size(), ids.size());
  std::size_t present = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto found = expected.find(ids[i]);
    const std::optional<UnsealedAtom>& got = (*fetched)[i];
    // Compared in both directions: an atom missing from the fetch fails, and so does one that the
    // paged read left out.
    EXPECT_EQ(got.has_value(), found != expected.end()) << "id " << ids[i];
    if (!got || found == expected.end()) continue;
    ++present;
    EXPECT_EQ(atom_text(*got), found->second);
  }
  // Holds only if the request covered every atom of the reference.
  EXPECT_EQ(present, expected.size());
}

// Rows whose stored cells do not decode, among a thousand: the fetch fails
// with the first of them in id order, with and without a row budget to
// charge.
TEST_P(FetchByIds, TheFirstRowThatDoesNotDecodeFailsTheFetch) {
  if (encrypted()) GTEST_SKIP() << "sealed rows are opened one after another";
  region_->plant_range(6, 1200);
  // The two broken rows hold different values, 5 here and 7 in row 900, so the error text tells
  // which of them stopped the fetch.
  run(engine_.core(), fmt::format("UPDATE {} SET immutable = 5 WHERE id = 700", region_->table()));
  run(engine_.core(), fmt::format("UPDATE {} SET immutable = 7 WHERE id = 900", region_->table()));
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < 1200; ++i) ids.push_back((i * 7919) % 1200 + 1);  // 1..1200 scrambled
  const std::string expected = "stored boolean must be INTEGER 0 or 1, got Integer(5)";
  EXPECT_EQ(outcome(fetch_by_ids("notes", ids)), expected);
  auto budget = std::make_shared<ReadBudget>();
  // Both limits are far above what these rows need. The budget is there to be charged, not to
  // refuse.
  budget->max_value = 1 << 20;
  budget->remaining = 1 << 30;
  BudgetScope scope(BudgetStack::Rows, budget);
  EXPECT_EQ(outcome(fetch_by_ids("notes", ids)), expected);
}

// A request of several chunks, scrambled, over atoms of every state, read
// with no budget in force and again under a row budget that admits them all
// (which reads the chunks in request order): the same atom at every place.
TEST_P(FetchByIds, ChunksCutInIdOrderGiveWhatRequestOrderChunksGive) {
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 6; id <= 1500; ++id) {
    PlantedAtom atom;
    atom.id = id;
    atom.text = fmt::format("text {}", id);
    atom.payload = fmt::format(R"({{"n":{}}})", id);
    if (id % 11 == 0) atom.expires_at = 1;
    atoms.push_back(atom);
  }
  region_->plant_all(atoms);
  PlantedRegion other(memory(), "other", encrypted());
  other.plant_range(1501, 1600);
  run(engine_.core(), fmt::format("DELETE FROM {} WHERE id % 17 = 0", region_->table()));
  // Atom 209 is a multiple of 11 and has expired as well, so two reasons for being absent meet in
  // one atom.
  const std::vector<std::int64_t> forgotten = {19, 209, 1399};
  ASSERT_TRUE(MemoryMaintenance(engine_.core()).forget("notes", forgotten, true));
  if (encrypted())
    for (std::int64_t id = 23; id < 1500; id += 230) region_->erase_key(id);

  // 1..9000 scrambled: two full chunks and part of a third, each chunk
  // holding ids from the whole range.
  std::vector<std::int64_t> ids;
  // The ids 1 to 9000 come once each, because 7919 shares no factor with 9000. That makes two
  // chunks of 4096 and a last one of 808.
  for (std::int64_t i = 0; i < 9000; ++i) ids.push_back((i * 7919) % 9000 + 1);
  auto fetched = fetch_by_ids("notes", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1 << 20;
  budget->remaining = 1 << 30;
  // Held in an optional so that the budget can be lifted right after the second fetch, before the
  // results are compared.
  std::optional<BudgetScope> scope(std::in_place, BudgetStack::Rows, budget);
  auto in_request_order = fetch_by_ids("notes", ids);
  scope.reset();
  ASSERT_TRUE(in_request_order) << in_request_order.error().message();
  ASSERT_EQ(fetched->size(), ids.size());
  ASSERT_EQ(in_request_order->size(), ids.size());
  std::size_t present = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<UnsealedAtom>& got = (*fetched)[i];
    const std::optional<UnsealedAtom>& want = (*in_request_order)[i];
    // An assertion that stops the test, because the lines below read both atoms.
    ASSERT_EQ(got.has_value(), want.has_value()) << "id " << ids[i];
    if (!got) continue;
    ++present;
    EXPECT_EQ(got->id, ids[i]);
    EXPECT_EQ(atom_text(*got), atom_text(*want));
  }
  // Of 1500 atoms, 136 have expired and 88 were deleted, with 8 in both groups, which leaves 1284.
  // Forgetting and key erasure take only a few more, so the count must fall between these bounds.
  EXPECT_GT(present, 1200u);
  EXPECT_LT(present, 1500u);
}

// Two rows that do not decode, the one of the larger id requested in the
// first chunk: the fetch names it, as reading the chunks in request order
// does, although the other row comes first in id order.
TEST_P(FetchByIds, TheFirstBadRowOfTheFirstRequestedChunkFailsTheFetch) {
  if (encrypted()) GTEST_SKIP() << "every altered sealed row fails with the same message";
  region_->plant_range(6, 1000);
  // The values are swapped against the test above: now the larger id holds 5, the value the
  // expected message names.
  run(engine_.core(), fmt::format("UPDATE {} SET immutable = 5 WHERE id = 900", region_->table()));
  run(engine_.core(), fmt::format("UPDATE {} SET immutable = 7 WHERE id = 700", region_->table()));
  // Atom 900 and 4095 ids that are not stored fill the first chunk exactly. Atom 700 therefore
  // falls into the second chunk, although a read in id order would meet it first.
  std::vector<std::int64_t> ids = {900};
  for (std::int64_t missing = 2000; ids.size() < 4096; ++missing) ids.push_back(missing);
  for (std::int64_t id = 1; id <= 1000; ++id)
    if (id != 900) ids.push_back(id);
  const std::string expected = "stored boolean must be INTEGER 0 or 1, got Integer(5)";
  EXPECT_EQ(outcome(fetch_by_ids("notes", ids)), expected);
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1 << 20;
  budget->remaining = 1 << 30;
  BudgetScope scope(BudgetStack::Rows, budget);
  // The row budget changes how the chunks are read, but it must not change which row is named.
  EXPECT_EQ(outcome(fetch_by_ids("notes", ids)), expected);
}

// Takes over the planted region under a suite name of its own, so that it can be instantiated for
// the engine path alone. Its tests call Memory directly and do not look at the path.
class FetchPage : public FetchByIds {};

TEST_P(FetchPage, ReturnsTheScanPageChargedInPageOrder) {
  // Atom 6 has the wanted tag but another kind, and atom 7 has both. A filter that ignored either
  // condition would return atom 6 or the untagged facts.
  PlantedAtom other_kind;
  other_kind.id = 6;
  other_kind.kind = "event";
  other_kind.text = "atom 6";
  other_kind.payload = R"({"tag":"x"})";
  region_->plant(other_kind);
  PlantedAtom tagged;
  tagged.id = 7;
  tagged.text = "atom 7";
  tagged.payload = R"({"tag":"x","n":1})";
  region_->plant(tagged);

  struct Case {
    FetchQuery query;
    std::vector<std::int64_t> ids;
  };
  std::vector<Case> cases(4);
  cases[0].query.kind = "fact";
  cases[0].ids = {1, 2, 3, 4, 5, 7};
  cases[1].query.kind = "fact";
  cases[1].query.payload_filter = parse_json(R"({"tag":"x"})");
  cases[1].ids = {7};
  cases[2].query.kind = "fact";
  // Newest with a limit of 2 picks the last two facts, 5 and 7, yet the page lists them in
  // ascending order. Atom 6 does not use up the limit, because it is of another kind.
  cases[2].query.newest = true;
  cases[2].query.limit = 2;
  cases[2].ids = {5, 7};
  cases[3].query.kind = "fact";
  // The bound itself is left out: after 3 the page starts at 4.
  cases[3].query.after_id = 3;
  cases[3].query.limit = 2;
  cases[3].ids = {4, 5};
  for (const Case& c : cases) {
    auto page = memory().fetch("notes", c.query);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(*page), c.ids);
  }

  // A result budget with room for the first atom only.
  const std::uint64_t one_atom = 4 + 6 + json_text_len_capped(parse_json("{}"), UINT64_MAX);
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  // Atom 1 is charged and leaves 3 bytes, so atom 2 is refused. All the facts on the page that
  // come before atom 7 have the same size.
  budget->remaining = one_atom + 3;
  BudgetScope scope(BudgetStack::Results, budget);
  EXPECT_EQ(outcome(memory().fetch("notes", cases[0].query)),
            fmt::format("memory read limit exceeded: item is {} bytes, per-item limit is 1000 "
                        "bytes, 3 bytes remain",
                        one_atom));
  EXPECT_EQ(budget->remaining.load(), 3u);
}

TEST_P(FetchPage, FetchKindIsTheOldestFirstFetchOfOneKind) {
  PlantedAtom tagged;
  tagged.id = 6;
  tagged.text = "atom 6";
  tagged.payload = R"({"tag":"x","n":1})";
  PlantedAtom other_kind;
  other_kind.id = 7;
  other_kind.kind = "event";
  other_kind.text = "atom 7";
  other_kind.payload = R"({"tag":"x"})";
  region_->plant_all({tagged, other_kind});
  const sql::JsonValue filter = parse_json(R"({"tag":"x"})");
  struct Case {
    std::string kind;
    // A null pointer means that the payload is not filtered.
    const sql::JsonValue* filter;
    std::uint64_t limit;
    std::vector<std::int64_t> ids;
  };
  // The last case shows that a limit of 0 gives an empty page and does not mean unlimited.
  const std::vector<Case> cases = {{"fact", nullptr, 3, {1, 2, 3}},
                                   {"fact", &filter, 10, {6}},
                                   {"event", nullptr, 10, {7}},
                                   {"fact", nullptr, 0, {}}};
  for (const Case& c : cases) {
    auto by_kind = memory().fetch_kind("Notes", c.kind, c.filter, c.limit);
    ASSERT_TRUE(by_kind) << by_kind.error().message();
    EXPECT_EQ(ids_of(*by_kind), c.ids) << c.kind;
    // The same request written as a general query. Its direction is left at the default, so equal
    // ids show that fetch_kind reads oldest first as well.
    FetchQuery query;
    query.kind = c.kind;
    if (c.filter != nullptr) query.payload_filter = *c.filter;
    query.limit = c.limit;
    auto fetched = memory().fetch("notes", query);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(ids_of(*by_kind), ids_of(*fetched)) << c.kind;
  }
  // The filter is passed by pointer and used again, so it must come out of the calls unchanged.
  std::string kept;
  ASSERT_TRUE(sql::write_json_text(filter, kept));
  EXPECT_EQ(kept, R"({"tag":"x"})");
}

INSTANTIATE_TEST_SUITE_P(Regions, FetchPage,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Path::Engine)),
                         kind_and_path);

// Two kinds of region times two ways in gives four runs of every FetchByIds test.
INSTANTIATE_TEST_SUITE_P(Regions, FetchByIds,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Path::Engine, Path::Maintenance)),
                         kind_and_path);

}  // namespace
}  // namespace orvanta::mem::test
