// Edge pages and provenance pairs, on plaintext and encrypted regions alike:
// page boundaries and cursors, a walk over many edges, what is not listed,
// and the calls that must not query at all.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "mem/atom_fixture.h"
#include "mem/edges/edges.h"
#include "mem/recall/read_limits.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

// The same "src>dst kind" form that the tests build by hand for their expected lists.
std::string text_of(const Edge& e) {
  return fmt::format("{}>{} {}", e.src, e.dst, edge_kind_name(e.kind));
}

// Fixture for both paged reads, run on a plaintext and an encrypted region. It plants no atoms
// itself: each test plants the ids it needs, then inserts edges by SQL, which passes by the checks
// of link(). That is how edges to dead atoms get into the table.
class EdgePages : public ::testing::TestWithParam<bool> {
 protected:
  EdgePages() : region_(engine_.memory(), "notes", GetParam()) {}

  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  // Edges given as "src dst kind" in one transaction.
  void edges(const std::vector<std::tuple<int, int, std::string>>& list) {
    // The ASSERTs below leave only this helper, not the calling test, which goes on with whatever
    // was inserted.
    auto connection = connect(core());
    ASSERT_TRUE(connection.execute("BEGIN"));
    for (const auto& [src, dst, kind] : list)
      ASSERT_TRUE(connection.execute(fmt::format(
          "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, '{}')", src, dst, kind)));
    ASSERT_TRUE(connection.execute("COMMIT"));
  }

  // Only the source filter can be set; destination and kind are left open. The cursor is
  // exclusive: the page starts after the edge it names.
  Result<EdgePage, MemoryError> page(std::uint64_t size,
                                     std::optional<EdgeCursor> after = std::nullopt,
                                     IdFilter src = IdFilter::any()) {
    return memory().edge_page("Notes", src, IdFilter::any(), std::nullopt, after, size);
  }

  // A failed read is recorded as a test failure and returned as an empty list, so a test that
  // expects an empty list cannot pass by mistake.
  std::vector<std::string> pairs(std::span<const std::int64_t> ids) {
    auto listed = memory().region_edge_page("NOTES", ids);
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::string> out;
    if (listed)
      for (const auto& [src, dst] : *listed) out.push_back(fmt::format("{}>{}", src, dst));
    return out;
  }

  // Declared before region_, whose constructor uses it.
  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_P(EdgePages, APageEndsWithACursorExactlyWhenMoreEdgesFollow) {
  region_.plant_range(1, 4);
  edges({{1, 2, "causes"}, {1, 3, "causes"}, {2, 3, "refines"}});

  // Size 0 gives no cursor although three edges exist: there is no last edge for it to name.
  auto empty = page(0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->edges.empty());
  EXPECT_FALSE(empty->next);

  // A full page alone does not mean more follow. The read has to look one edge further to tell 3
  // of 3 from 2 of 3.
  auto exact = page(3);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->edges.size(), 3u);
  EXPECT_FALSE(exact->next);

  auto cut = page(2);
  ASSERT_TRUE(cut) << cut.error().message();
  ASSERT_EQ(cut->edges.size(), 2u);
  ASSERT_TRUE(cut->next);
  // The cursor names the last edge handed out, 1>3, not the first one of the next page.
  EXPECT_EQ(cut->next->src, 1);
  EXPECT_EQ(cut->next->dst, 3);
  EXPECT_EQ(cut->next->kind, EdgeKind::Causes);

  auto rest = page(2, cut->next);
  ASSERT_TRUE(rest) << rest.error().message();
  ASSERT_EQ(rest->edges.size(), 1u);
  EXPECT_EQ(text_of(rest->edges[0]), "2>3 refines");
  EXPECT_FALSE(rest->next);

  // Atom 2 has a single outgoing edge, so nothing follows under the filter even though the region
  // holds more.
  auto filtered = page(1, std::nullopt, IdFilter::one(2));
  ASSERT_TRUE(filtered) << filtered.error().message();
  ASSERT_EQ(filtered->edges.size(), 1u);
  EXPECT_FALSE(filtered->next);
}

// Three hundred edges, among them pairs whose kinds sort by name the other
// way round from their codes: the walk meets each edge once, in (src, dst,
// kind name) order.
TEST_P(EdgePages, ACursorWalkVisitsEveryEdgeOnceInKeysetOrder) {
  region_.plant_range(1, 30);
  std::vector<std::tuple<int, int, std::string>> list;
  for (int src = 1; src <= 30; ++src)
    for (int step = 1; step <= 5; ++step) {
      // Gives five different targets per source and never the source itself, since that would need
      // step * 5 to be one short of a multiple of 30. For source 30 and step 1 it is 35 % 30 + 1 =
      // 6. In all 30 * 5 pairs with two kinds each make 300 edges.
      const int dst = (src + step * 5) % 30 + 1;
      // Inserted before derived_from, so reading in insertion order would fail the comparison.
      list.emplace_back(src, dst, "supersedes");
      list.emplace_back(src, dst, "derived_from");
    }
  edges(list);
  std::vector<std::string> expected;
  for (const auto& [src, dst, kind] : list) expected.push_back(fmt::format("{}>{} {}", src, dst, kind));
  // Compares the ids as numbers; as text "10>..." would sort before "2>...". The width 31 leaves
  // room for the terminator in the 32-byte buffers.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    int as, ad, bs, bd;
    char ak[32], bk[32];
    std::sscanf(a.c_str(), "%d>%d %31s", &as, &ad, ak);
    std::sscanf(b.c_str(), "%d>%d %31s", &bs, &bd, bk);
    return std::tie(as, ad) != std::tie(bs, bd) ? std::tie(as, ad) < std::tie(bs, bd)
                                                : std::string(ak) < std::string(bk);
  });

  std::vector<std::string> walked;
  std::optional<EdgeCursor> cursor;
  int pages = 0;
  do {
    // Each pair has two edges and the page size is odd, so pages also end between the two kinds of
    // one pair: the first stops after seven edges, inside the fourth pair. A cursor without the
    // kind would skip or repeat an edge there.
    auto got = page(7, cursor);
    ASSERT_TRUE(got) << got.error().message();
    // A cursor promises more, so a page reached through one may not be empty.
    ASSERT_FALSE(got->edges.empty());
    for (const Edge& e : got->edges) walked.push_back(text_of(e));
    cursor = got->next;
    // Stops a walk whose cursor does not advance. The real count is 43: 42 pages of seven and one
    // of six.
    ASSERT_LT(++pages, 100);
  } while (cursor);
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(walked.size(), 300u);
  EXPECT_EQ(walked[0].substr(walked[0].find(' ')), " derived_from");
  EXPECT_EQ(walked[1].substr(walked[1].find(' ')), " supersedes");
}

// Atom 4 has expired in both runs; atom 3 loses its key only in the encrypted one. The edges are
// derived_from because region_edge_page lists no other kind, and both reads must then agree.
TEST_P(EdgePages, EdgesToAtomsThatAreNotLiveAreListedByNeitherRead) {
  region_.plant_range(1, 3);
  region_.plant(fact_atom(4, "expired", 1'000));
  edges({{1, 2, "derived_from"}, {1, 3, "derived_from"}, {1, 4, "derived_from"}});
  if (GetParam()) region_.erase_key(3);
  const std::vector<std::string> expected =
      GetParam() ? std::vector<std::string>{"1>2"} : std::vector<std::string>{"1>2", "1>3"};
  const std::int64_t ids[] = {1};
  EXPECT_EQ(pairs(ids), expected);
  auto listed = page(10);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> paged;
  for (const Edge& e : listed->edges) paged.push_back(fmt::format("{}>{}", e.src, e.dst));
  EXPECT_EQ(paged, expected);
}

TEST_P(EdgePages, RegionEdgePageListsTheDerivedFromEdgesLeavingTheIds) {
  region_.plant_range(1, 4);
  edges({{1, 2, "derived_from"},
         {1, 3, "causes"},
         {2, 1, "derived_from"},
         {3, 4, "derived_from"},
         {4, 1, "derived_from"}});
  // Given out of order on purpose: the result is sorted by source. 1>3 is left out for its kind,
  // 2>1 and 4>1 because they only enter a requested atom.
  const std::int64_t ids[] = {3, 1};
  EXPECT_EQ(pairs(ids), (std::vector<std::string>{"1>2", "3>4"}));
  EXPECT_EQ(outcome(memory().region_edge_page("nowhere", ids)),
            "region 'nowhere' not found (call create_region first)");
}

// With memory_edges gone, any edge query fails: the calls that answer
// without one still succeed.
TEST_P(EdgePages, EmptyRequestsRunNoEdgeQuery) {
  region_.plant_range(1, 2);
  run(core(), "DROP TABLE memory_edges");
  EXPECT_TRUE(pairs({}).empty());
  auto empty = page(0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->edges.empty());
  // The control: a page that does need an edge is refused, so the calls above succeeded because
  // they did not query.
  EXPECT_NE(outcome(page(1)), "ok");
}

// The read asks for one edge more than the page size, and that sum must still fit a signed 64-bit
// integer. The largest unsigned size would even wrap round to 0.
TEST_P(EdgePages, APageSizeWhoseLookAheadOverflowsIsRefused) {
  for (std::uint64_t size : {std::uint64_t{std::numeric_limits<std::int64_t>::max()},
                             std::numeric_limits<std::uint64_t>::max()})
    EXPECT_EQ(outcome(page(size)), "edge fetch limit out of range") << size;
  // The largest size accepted: with the look-ahead it comes to exactly the signed maximum.
  EXPECT_EQ(outcome(page(std::numeric_limits<std::int64_t>::max() - 1)), "ok");
}

TEST_P(EdgePages, EvidenceIsChargedToTheResultBudgetAndARefusalDropsThePage) {
  region_.plant_range(1, 3);
  run(core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind, evidence_ref) VALUES (1, 2, 'causes', "
      "CAST('{\"doc\":\"a long evidence text\"}' AS JSONB)), (1, 3, 'causes', NULL)");
  // The uncapped length of the evidence, measured by the function that also supplies the size
  // expected in the refusal below.
  const std::uint64_t evidence =
      json_text_len_capped(parse_json(R"({"doc":"a long evidence text"})"), UINT64_MAX);
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  // Room for exactly one evidence text. The second edge has none and costs nothing, so both fit
  // and 0 remains.
  budget->remaining = evidence;
  // Stays in force to the end of the test, so both page calls draw on the same remainder.
  BudgetScope scope(BudgetStack::Results, budget);
  auto listed = page(10);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->edges.size(), 2u);
  EXPECT_EQ(budget->remaining.load(), 0u);
  // With nothing left, the size is counted only until it passes 0.
  EXPECT_EQ(outcome(page(10)),
            fmt::format("memory read limit exceeded: item is {} bytes, per-item limit is 1000 "
                        "bytes, 0 bytes remain",
                        json_text_len_capped(parse_json(R"({"doc":"a long evidence text"})"), 0)));
}

// A page ends before the first edge whose evidence the budget cannot hold,
// with the cursor of the last edge it holds; the next page goes on there.
TEST_P(EdgePages, APageEndsBeforeTheEdgeTheBudgetCannotHold) {
  region_.plant_range(1, 3);
  run(core(),
      "INSERT INTO memory_edges (src_id, dst_id, kind, evidence_ref) VALUES (1, 2, 'causes', "
      "CAST('{\"doc\":\"a long evidence text\"}' AS JSONB)), (1, 3, 'causes', NULL), "
      "(2, 3, 'causes', CAST('{\"doc\":\"a long evidence text\"}' AS JSONB))");
  const std::uint64_t evidence =
      json_text_len_capped(parse_json(R"({"doc":"a long evidence text"})"), UINT64_MAX);
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  // One and a half texts: 1>2 is paid for, 1>3 is free, and the half left over cannot hold 2>3.
  // The page is cut there and succeeds, since it already holds edges; it fails only when the first
  // edge does not fit.
  budget->remaining = evidence + evidence / 2;
  BudgetScope scope(BudgetStack::Results, budget);
  auto first = page(10);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->edges.size(), 2u);
  ASSERT_TRUE(first->next);
  EXPECT_EQ(text_of(first->edges.back()), "1>3 causes");
  EXPECT_EQ(fmt::format("{}>{}", first->next->src, first->next->dst), "1>3");
  // Refills the budget the scope already holds, with just enough for the one edge left.
  budget->remaining = evidence;
  auto second = page(10, first->next);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->edges.size(), 1u);
  EXPECT_EQ(text_of(second->edges.front()), "2>3 causes");
  EXPECT_FALSE(second->next);
}

// The token is tripped while the read waits for the key-lifecycle lock.
TEST_P(EdgePages, ATokenTrippedDuringTheReadFailsIt) {
  region_.plant_range(1, 2);
  edges({{1, 2, "derived_from"}});
  std::string result;
  // Runs for plaintext regions as well, so their read waits for this lock too.
  trip_while_waiting_for_the_lock(core(), [&] {
    const std::int64_t ids[] = {1};
    result = outcome(memory().region_edge_page("notes", ids));
  });
  EXPECT_EQ(result, "the operation was cancelled");
}

INSTANTIATE_TEST_SUITE_P(Regions, EdgePages, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plaintext";
                         });

// 101 atoms linked each to each by derived_from: 10100 edges, of which the
// listing keeps the first 10001.
TEST(RegionEdgePage, StopsAtTenThousandAndOnePairs) {
  // Sources 1 to 100 supply 100 pairs each, 10000 in all, so the last pair kept is the first one
  // of source 101, which goes to atom 1.
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", false);
  region.plant_range(1, 101);
  {
    // The inner block closes this connection before the listing is read.
    auto connection = connect(engine.core());
    ASSERT_TRUE(connection.execute("BEGIN"));
    for (int src = 1; src <= 101; ++src)
      for (int dst = 1; dst <= 101; ++dst) {
        if (src == dst) continue;
        ASSERT_TRUE(connection.execute(fmt::format(
            "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, 'derived_from')",
            src, dst)));
      }
    ASSERT_TRUE(connection.execute("COMMIT"));
  }
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 101; ++id) ids.push_back(id);
  auto listed = engine.memory().region_edge_page("notes", ids);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), kRegionEdgePageLimit);
  EXPECT_EQ(listed->back(), (EdgePair{101, 1}));
}

}  // namespace
}  // namespace orvanta::mem::test
