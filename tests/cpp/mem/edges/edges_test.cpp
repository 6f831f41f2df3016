// Typed edges: kind names, the paged listing with its filters, what an
// encrypted region hides, the stored-value checks, and unlink.
#include "mem/edges/edges.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "mem/atom_fixture.h"
#include "mem/recall/read_limits.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {
namespace {

// Checks both directions for each name, so a name and its enum value cannot drift apart in one
// function only. Parsing takes whole names in exact case, and the error repeats the rejected text.
TEST(EdgeKindNames, TheEightNamesParseExactly) {
  const std::vector<std::pair<const char*, EdgeKind>> names = {
      {"causes", EdgeKind::Causes},         {"contradicts", EdgeKind::Contradicts},
      {"refines", EdgeKind::Refines},       {"precedes", EdgeKind::Precedes},
      {"supersedes", EdgeKind::Supersedes}, {"derived_from", EdgeKind::DerivedFrom},
      {"depends_on", EdgeKind::DependsOn},  {"similar_to", EdgeKind::SimilarTo}};
  for (const auto& [name, kind] : names) {
    auto parsed = parse_edge_kind(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, kind);
    EXPECT_EQ(edge_kind_name(kind), name);
  }
  for (const char* wrong : {"Causes", "cause", ""})
    EXPECT_EQ(outcome(parse_edge_kind(wrong)), std::string("unknown edge kind: ") + wrong);
}

// A query with the given parts set (the rest as EdgeQuery defaults them).
EdgeQuery query(std::function<void(EdgeQuery&)> set) {
  EdgeQuery q;
  set(q);
  return q;
}

// Fixture for the unpaged listing, stored-value checks and unlink, on both region kinds. Tests
// plant their own atoms and mostly insert edges by SQL, so rows that link() would refuse, such as
// ones with dead endpoints or a weight too large for a float, can be put before the reads.
class Edges : public ::testing::TestWithParam<bool> {
 protected:
  Edges() : region_(engine_.memory(), "notes", GetParam()) {}

  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  // The extra arguments are spliced in as they stand, so each must begin with a comma: ", weight"
  // with ", 0.5" becomes "kind, weight) VALUES (2, 3, 'causes', 0.5)". Without them the weight is
  // the column's default, which the listings show as 1.
  void edge(std::int64_t src, std::int64_t dst, std::string_view kind,
            std::string_view extra_columns = "", std::string_view extra_values = "") {
    run(core(), fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind{}) VALUES ({}, {}, "
                            "'{}'{})",
                            extra_columns, src, dst, kind, extra_values));
  }
  // Returns an empty list on error but records the failure first, so tests expecting no edges
  // still notice it.
  std::vector<std::string> listed(EdgeQuery query) {
    auto edges = memory().fetch_edges("Notes", query);
    EXPECT_TRUE(edges) << edges.error().message();
    std::vector<std::string> out;
    if (!edges) return out;
    for (const Edge& e : *edges)
      out.push_back(fmt::format("{}>{} {} {}", e.src, e.dst, edge_kind_name(e.kind), e.weight));
    return out;
  }

  // Declared before region_, which is built from its memory().
  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_P(Edges, ListingIsInSrcDstKindNameOrderWithFiltersAndLimits) {
  region_.plant_range(1, 4);
  // Inserted against name order, so the listing cannot pass by returning rows as they were stored.
  edge(1, 2, "supersedes");
  edge(1, 2, "depends_on");
  edge(2, 3, "causes", ", weight", ", 0.5");
  edge(3, 1, "refines");
  EXPECT_EQ(listed({}), (std::vector<std::string>{"1>2 depends_on 1", "1>2 supersedes 1",
                                                  "2>3 causes 0.5", "3>1 refines 1"}));
  EXPECT_TRUE(listed(query([](EdgeQuery& q) { q.limit = 0; })).empty());
  // An empty id set matches nothing; it is not the same as no filter.
  EXPECT_TRUE(listed(query([](EdgeQuery& q) { q.src = IdFilter::any_of({}); })).empty());
  // A repeated id does not repeat its edge, and the order of the ids does not change the order of
  // the result.
  EXPECT_EQ(listed(query([](EdgeQuery& q) {
              q.src = IdFilter::any_of({3, 2, 2});
            })),
            (std::vector<std::string>{"2>3 causes 0.5", "3>1 refines 1"}));
  EXPECT_EQ(listed(query([](EdgeQuery& q) {
              q.dst = IdFilter::one(2);
              q.kind = EdgeKind::Supersedes;
            })),
            std::vector<std::string>{"1>2 supersedes 1"});
  // The edge named by the cursor is itself left out, and the order by kind name puts supersedes
  // right after depends_on within the same pair.
  EXPECT_EQ(listed(query([](EdgeQuery& q) {
              q.after = EdgeCursor{1, 2, EdgeKind::DependsOn};
              q.limit = 2;
            })),
            (std::vector<std::string>{"1>2 supersedes 1", "2>3 causes 0.5"}));
  // 2^63 is one more than a signed 64-bit integer can hold, and is refused rather than cut down.
  EXPECT_EQ(outcome(memory().fetch_edges(
                "notes", query([](EdgeQuery& q) { q.limit = std::uint64_t{1} << 63; }))),
            "edge fetch limit out of range");
}

// Atom 4 has expired and stands once as destination and once as source. Atom 9 is live but belongs
// to the other region. Either end is enough to hide an edge.
TEST_P(Edges, AnEdgeWithAnExpiredOrForeignEndpointIsNotListed) {
  region_.plant_range(1, 3);
  region_.plant(planted(4, 1'000));
  PlantedRegion other(memory(), "other", GetParam());
  other.plant(planted(9));
  edge(1, 2, "causes");
  edge(1, 4, "causes");
  edge(4, 3, "causes");
  edge(2, 9, "causes");
  EXPECT_EQ(listed({}), std::vector<std::string>{"1>2 causes 1"});
}

TEST_P(Edges, StoredWeightsAndEvidenceAreChecked) {
  region_.plant_range(1, 3);
  edge(1, 2, "causes", ", weight, evidence_ref",
       R"(, NULL, CAST('{"doc":"a long evidence text"}' AS JSONB))");
  auto edges = memory().fetch_edges("notes", {});
  ASSERT_TRUE(edges) << edges.error().message();
  ASSERT_EQ(edges->size(), 1u);
  // A stored NULL reads as 0, not as the default weight of 1.
  EXPECT_EQ(edges->front().weight, 0.0f);
  ASSERT_TRUE(edges->front().evidence);
  EXPECT_EQ(edges->front().evidence->as_object().find("doc")->as_string(), "a long evidence text");
  {
    auto budget = std::make_shared<ReadBudget>();
    // Plenty remains in total, so it is the limit for a single item that refuses the read.
    budget->max_value = 8;
    budget->remaining = 1000;
    BudgetScope scope(BudgetStack::Rows, budget);
    const std::string refused = outcome(memory().fetch_edges("notes", {}));
    EXPECT_TRUE(refused.starts_with("memory read limit exceeded: item is ")) << refused;
  }
  // 1e300 is a valid double in the table but far beyond the largest float. The one bad row fails
  // the whole listing, although 1>2 could still be read.
  edge(1, 3, "causes", ", weight", ", 1e300");
  EXPECT_TRUE(outcome(memory().fetch_edges("notes", {}))
                  .starts_with("stored number is outside the finite f32 range: "));
}

// Under a request's budgets (per item 1000 bytes for a 2000-byte frame)
// every road that stores evidence refuses, before anything is stored,
// evidence that no edge read under the same budgets could return; evidence of
// exactly the limit is stored and read back under them.
TEST_P(Edges, EvidenceNoReadCouldReturnIsRefusedBeforeAnythingIsStored) {
  // These two go through remember() so that their ids can serve as link endpoints and as a source
  // below.
  auto first = memory().remember("notes", atom("first"));
  auto second = memory().remember("notes", atom("second"));
  ASSERT_TRUE(first && second);
  constexpr std::uint64_t kFrame = 2000;
  // A JSON string's read charge is 16 plus its bytes.
  const auto evidence_of = [](std::size_t charge) {
    return sql::JsonValue::string(std::string(charge - 16, 'e'));
  };
  const std::int64_t source[] = {*first};
  struct Road {
    const char* name;
    std::function<std::string(const sql::JsonValue&)> write;
  };
  // Each road writes exactly one edge when it succeeds, which the count after the accepted write
  // relies on. The last two also create an atom, so a refusal there has two things it must not
  // leave behind.
  const Road roads[] = {
      {"link",
       [&](const sql::JsonValue& e) {
         return outcome(memory().link("notes", *second, *first, 0.5f, EdgeKind::Causes, e));
       }},
      {"remember with sources",
       [&](const sql::JsonValue& e) {
         return outcome(memory().remember("notes", atom("derived"), source, &e));
       }},
      {"keyed remember with sources",
       [&](const sql::JsonValue& e) {
         return outcome(memory().remember_if_absent_keyed("notes", atom("keyed"), source, &e, "k"));
       }},
  };
  const auto edge_count = [&] {
    return rows_of(core(), "SELECT src_id FROM memory_edges").size();
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::size_t edges_before = edge_count();  // 0
    // Counted as well as the edges: evidence refused only after the atom was inserted would show
    // up here.
    const std::int64_t atoms_before = count_rows(core(), region_.table());
    {
      // Every step opens a scope with new budgets, so nothing spent by one write or read is
      // missing in the next.
      RequestBudgetScope scope(request_budgets(kFrame));
      // One byte over the limit for a single item. The write refuses it, because a stored edge
      // like this could not be read back under the same budgets.
      EXPECT_EQ(road.write(evidence_of(1001)),
                "edge evidence not stored: it comes to 1001 bytes, above the 1000 bytes one item "
                "may hold");
    }
    EXPECT_EQ(edge_count(), edges_before);
    EXPECT_EQ(count_rows(core(), region_.table()), atoms_before);
    {
      RequestBudgetScope scope(request_budgets(kFrame));
      // Exactly the limit is still accepted, and the read below has to return it whole.
      EXPECT_EQ(road.write(evidence_of(1000)), "ok");
    }
    ASSERT_EQ(edge_count(), edges_before + 1);
    {
      RequestBudgetScope scope(request_budgets(kFrame));
      auto page = memory().edge_page("notes", IdFilter::any(), IdFilter::any(), std::nullopt,
                                     std::nullopt, 10);
      ASSERT_TRUE(page) << page.error().message();
      ASSERT_EQ(page->edges.size(), 1u);
      ASSERT_TRUE(page->edges.front().evidence);
      EXPECT_EQ(page->edges.front().evidence->as_string().size(), 1000u - 16);
    }
    // Each road's edge is read alone: the result budget holds one of them.
    run(core(), "DELETE FROM memory_edges");
  }
}

// Covers what unlink does to the edge table and to the similarity ledger, and that both ends must
// be live first. Atoms 7 and 8 are planted already expired.
TEST_P(Edges, UnlinkRemovesOneExactEdgeBetweenLiveAtoms) {
  region_.plant_range(1, 3);
  region_.plant(planted(7, 1'000));
  region_.plant(planted(8, 1'000));
  edge(1, 2, "similar_to");
  edge(2, 3, "causes");
  edge(7, 8, "causes");
  run(core(), "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (1, 2), (2, 3)");
  // Removing a similar_to edge also takes its pair out of the ledger and leaves (2, 3) there.
  auto removed = memory().unlink("notes", 1, 2, EdgeKind::SimilarTo);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(rows_of(core(), "SELECT src_id, dst_id FROM memory_similarity_edges"),
            std::vector<std::string>{"Integer(2)|Integer(3)"});
  // Only a causes edge joins 2 and 3. Nothing matches, so the call succeeds with false, and the
  // ledger row for the pair stays.
  auto again = memory().unlink("notes", 2, 3, EdgeKind::SimilarTo);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "no similar_to edge from 2 to 3";
  EXPECT_EQ(rows_of(core(), "SELECT src_id FROM memory_similarity_edges").size(), 1u);
  // The edge 7->8 does exist, but liveness is checked before it is looked for, source first.
  EXPECT_EQ(outcome(memory().unlink("NOTES", 7, 8, EdgeKind::Causes)),
            "atom 7 is not live in region 'notes'");
  EXPECT_EQ(outcome(memory().unlink("notes", 1, 8, EdgeKind::Causes)),
            "atom 8 is not live in region 'notes'");
  // 2->3 and 7->8 are left: only the first unlink removed a row.
  EXPECT_EQ(rows_of(core(), "SELECT src_id FROM memory_edges").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, Edges, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

// Atom 1 has 130 outgoing edges, to atoms 2 to 131. Erasing the keys of the even ids leaves the 65
// edges to odd ones, alternating with hidden rows all the way through.
TEST(SealedEdges, ErasedEndpointsAreSkippedAcrossPagesAndNotCounted) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", true);
  region.plant_range(1, 131);
  {
    auto connection = connect(engine.core());
    ASSERT_TRUE(connection.execute("BEGIN"));
    for (int dst = 2; dst <= 131; ++dst)
      ASSERT_TRUE(connection.execute(fmt::format(
          "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, {}, 'causes')", dst)));
    ASSERT_TRUE(connection.execute("COMMIT"));
  }
  for (int dst = 2; dst <= 131; dst += 2) region.erase_key(dst);
  auto first = engine.memory().fetch_edges("notes", query([](EdgeQuery& q) { q.limit = 3; }));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 3u);
  // Hidden edges do not use up the limit: to return 3, 5 and 7 the read has to pass over 2, 4 and
  // 6.
  EXPECT_EQ(first->back().dst, 7);
  // The limit is far above the row count, so a read that stopped early after a run of hidden rows
  // would return fewer than 65.
  auto all = engine.memory().fetch_edges("notes", query([](EdgeQuery& q) { q.limit = 1000; }));
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 65u);
  for (std::size_t i = 0; i < all->size(); ++i)
    EXPECT_EQ((*all)[i].dst, 3 + 2 * static_cast<std::int64_t>(i));
  auto after = engine.memory().fetch_edges("notes", query([](EdgeQuery& q) {
                                             // Only 129 and 131 are still visible after 127, so
                                             // the result is shorter than its limit of 3.
                                             q.after = EdgeCursor{1, 127, EdgeKind::Causes};
                                             q.limit = 3;
                                           }));
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(after->front().dst, 129);
}

}  // namespace
}  // namespace orvanta::mem::test
