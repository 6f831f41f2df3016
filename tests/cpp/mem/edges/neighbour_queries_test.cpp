// The reads of similarity maintenance: one atom's vector and usage figures,
// and the plaintext semantic candidate query.
#include "mem/edges/neighbour_queries.h"

#include "mem/atom_fixture.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/attachment_registry.h"

namespace orvanta::mem::test {
namespace {

// Checks the two reads behind similarity maintenance. VectorStats loads one atom's vector and
// usage figures from plaintext and encrypted regions and expects atoms that are not live to be
// refused. SemanticCandidates runs the ranked candidate query on plaintext regions, first for its
// filters and tie order, then for nearest-first order under each metric.
class VectorStats : public ::testing::TestWithParam<bool> {
 protected:
  VectorStats() : region_(engine_.memory(), "notes", GetParam()) {
    region_.plant_range(1, 5);
    PlantedAtom expired;
    expired.id = 6;
    expired.expires_at = 1;
    region_.plant(expired);
    // Writes the counts directly, which allows a negative value to be stored.
    run(engine_.core(), fmt::format("UPDATE {} SET access_count = -5 WHERE id = 2", region_.table()));
    run(engine_.core(), fmt::format("UPDATE {} SET access_count = 7 WHERE id = 3", region_.table()));
  }
  Result<AtomVectorStats, MemoryError> load(std::int64_t id) {
    auto connection = connect(engine_.core());
    const auto attachment = engine_.memory().find_attachment("notes");
    EXPECT_TRUE(attachment);
    // The region name is handed over next to the attachment and appears in the "not live" message.
    return load_atom_vector_and_stats(engine_.memory(), connection, "notes", *attachment, id);
  }

  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_P(VectorStats, ReadsTheLiveAtomsVectorAndFigures) {
  auto two = load(2);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(std::vector<float>(two->embedding.begin(), two->embedding.end()),
            (std::vector<float>{2.0f, 0.0f}));
  // A negative stored count is reported as 0 and not wrapped to a huge unsigned number.
  EXPECT_EQ(two->access_count, 0u);  // -5 stored
  EXPECT_EQ(two->created_at, 2'000'000);
  auto three = load(3);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(three->access_count, 7u);
  // Atom 6 is stored but expired and 99 was never stored; both give the same message.
  for (std::int64_t id : {6, 99})
    EXPECT_EQ(outcome(load(id)), fmt::format("atom {} is not live in region 'notes'", id));
  if (GetParam()) {
    // In an encrypted region an atom without its key counts as not live, even though its row had
    // loaded normally until then.
    region_.erase_key(5);
    EXPECT_EQ(outcome(load(5)), "atom 5 is not live in region 'notes'");
  }
}

INSTANTIATE_TEST_SUITE_P(BothRegionKinds, VectorStats, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST(SemanticCandidates, KindsExpiryAndSupersessionFilterTheNearest) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", false);
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 1; id <= 8; ++id) {
    PlantedAtom atom;
    atom.id = id;
    // Makes 1, 3, 5 and 7 facts, 2, 6 and 8 evidence and 4 the only note.
    atom.kind = id == 4 ? "note" : (id % 2 == 0 ? "evidence" : "fact");
    atom.expires_at = id == 8 ? std::optional<std::int64_t>(1) : std::nullopt;
    atoms.push_back(atom);
  }
  region.plant_all(atoms);
  // 2 is superseded by live 7; 3 only by expired 8.
  run(engine.core(), "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (7, 2, 'supersedes')");
  // Atom 8 is expired, so this edge must not hide atom 3.
  run(engine.core(), "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (8, 3, 'supersedes')");
  const auto attachment = engine.memory().find_attachment("notes");
  ASSERT_TRUE(attachment);
  auto connection = connect(engine.core());
  // Every stored vector is (id, 0): all at cosine distance 0 from (1, 0),
  // so the ids break the tie.
  const std::vector<float> query_vector = {1.0f, 0.0f};
  auto candidates = [&](RecallQuery query) {
    auto found = query_semantic_candidates(*attachment, query, query_vector, connection, nullptr);
    EXPECT_TRUE(found) << found.error().message();
    return found ? ids_of(*found) : std::vector<std::int64_t>{};
  };
  RecallQuery query;
  query.k = 4;
  query = std::move(query).set_kinds({"fact", "evidence"});
  // 4 is a note, 8 is expired and 2 is superseded, which leaves 1, 3, 5, 6 and 7, cut to four.
  // Filtering has to precede the cut: taking the first four ids and then filtering would leave
  // just 1 and 3.
  EXPECT_EQ(candidates(query), (std::vector<std::int64_t>{1, 3, 5, 6}));
  query.include_superseded = true;
  // Atom 2 returns and pushes 6 past the limit of four.
  EXPECT_EQ(candidates(query), (std::vector<std::int64_t>{1, 2, 3, 5}));
  query = std::move(query).set_kinds({});
  query.k = 10;
  // k is larger than the number of matches, so every live atom comes back. Atom 8 stays out:
  // include_superseded does not lift expiry.
  EXPECT_EQ(candidates(query), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));

  auto cancel = std::make_shared<CancelToken>();
  cancel->trip();
  EXPECT_EQ(outcome(query_semantic_candidates(*attachment, query, query_vector, connection, cancel)),
            "the operation was cancelled");
}

TEST(SemanticCandidates, NearestFirstUnderEachMetric) {
  for (EmbeddingMetric metric : {EmbeddingMetric::Cosine, EmbeddingMetric::L2, EmbeddingMetric::Inner}) {
    EngineOnFile engine;
    auto created = engine.memory().create_region("notes", mock(2, metric));
    ASSERT_TRUE(created) << created.error().message();
    const auto attachment = engine.memory().find_attachment("notes");
    ASSERT_TRUE(attachment);
    // Against (1, 0) the cosine distances for ids 1 to 3 are 1, 0 and about 0.29, the L2 distances
    // about 1.41, 0 and 0.76, and the inner products 0, 1 and 0.7.
    const char* vectors[] = {"[0.0, 1.0]", "[1.0, 0.0]", "[0.7, 0.7]"};
    for (int id = 1; id <= 3; ++id)
      run(engine.core(),
          fmt::format("INSERT INTO {} (id, region_id, kind, embedding, payload, created_at, "
                      "accessed_at) VALUES ({}, {}, 'fact', CAST('{}' AS VECTOR(2)), '{{}}', 1, 1)",
                      attachment->atom_table, id, *created, vectors[id - 1]));
    auto connection = connect(engine.core());
    RecallQuery query;
    query.k = 3;
    const std::vector<float> query_vector = {1.0f, 0.0f};
    auto found = query_semantic_candidates(*attachment, query, query_vector, connection, nullptr);
    ASSERT_TRUE(found) << found.error().message();
    // The inner product is largest for the nearest atom, so it must rank in descending order to
    // agree with the other two. The expected order also differs from id order, so a query that
    // ignored distance would fail.
    EXPECT_EQ(ids_of(*found), (std::vector<std::int64_t>{2, 3, 1})) << metric_name(metric);
    ASSERT_TRUE((*found)[0].distance);
  }
}

}  // namespace
}  // namespace orvanta::mem::test
