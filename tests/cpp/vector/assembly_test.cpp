// Reassembly of decoded segments: every check in its order, and round trips
// that answer queries exactly like the encoded index.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <functional>
#include <optional>

#include "ann/filter.h"
#include "vector/ann_index.h"
#include "vector/segment.h"
#include "vector_test_rows.h"

namespace orvanta::vector {
namespace {

using U32s = std::vector<std::uint32_t>;

using testing::row;

// Going through the encoder and decoder gives the tests the parts as a stored segment yields them.
// Each call returns a fresh copy, so a test may damage its parts without touching the index or the
// next case.
AnnSegmentParts parts_of(const AnnIndex& ix) {
  const auto bytes = encode_ann_segment(ix, nullptr).value();
  return decode_ann_segment(bytes, nullptr).value();
}

Result<AnnIndex, ann::PalixError> assemble(AnnSegmentParts parts) {
  // Copied in a statement of its own, before parts is moved from.
  WipingVector<float> v = parts.vectors;
  return AnnIndex::assemble(std::move(parts), std::move(v));
}

// Each case makes one edit to freshly decoded parts and expects the exact error. An edit may break
// more than one rule: with medoids[1] = 0 the point is neither in cell 1 nor its first point, and
// the text must be that of the check that runs first.
TEST(AnnIndexAssemble, ChecksInOrder) {
  std::vector<AnnBuildRow> rows;
  rows.push_back(row({1, 2}, 10, {1}));
  rows.push_back(row({3, 4}, 20, {0}));
  rows.push_back(row({5, 6}, 30, {1}));
  const AnnIndex ix = AnnIndex::build(std::move(rows), 1, AnnMetric::L2, 2).value();
  // Internal points: 0 = row 20 (cell 0), 1 = row 10 and 2 = row 30 (cell 1).
  struct Case {
    const char* name;
    std::function<void(AnnSegmentParts&)> edit;
    std::string text;
  };
  // With 3 points the index is scan-only and stores no SQ8 codes and no binary words, which is why
  // both expected counts are 0. The SQ8 minimums and the signs are kept all the same, and are
  // compared with the point store.
  const Case cases[] = {
      {"partition attribute count", [](auto& p) { p.partition.attribute_count = 2; },
       "partition attribute count 2 does not match point-store attribute count 1"},
      {"no cells", [](auto& p) { p.partition.cells.clear(); },
       "a nonempty PALIX index must contain at least one partition cell"},
      {"graph nodes", [](auto& p) { p.graph.len = 4; }, "graph node count 4 must equal point count 3"},
      {"sq8 shape", [](auto& p) { p.sq8.dim = 3; },
       "SQ8 shape (0, 3) must have dimension 2 and 0 point codes for this configuration"},
      {"binary dimension", [](auto& p) { p.binary.signs.push_back(1); },
       "binary-code dimension 3 must equal point-store dimension 2"},
      {"binary codes present", [](auto& p) { p.binary.words.push_back(0); },
       "binary-code point count 1 must equal 0 for this configuration"},
      {"sq8 values", [](auto& p) { p.sq8.mins[1] = 0.5f; },
       "SQ8 codes or metadata do not match the persisted point store"},
      {"sign flips", [](auto& p) { p.binary.signs[0] = -p.binary.signs[0]; },
       "binary codes or transform metadata do not match the persisted point store"},
      {"medoid count", [](auto& p) { p.medoids.push_back(0); },
       "medoid count 3 must equal partition cell count 2"},
      {"global medoid range", [](auto& p) { p.global_medoid = 3; },
       "global medoid 3 is out of range for 3 points"},
      {"id lengths", [](auto& p) { p.point_cell.pop_back(); },
       "point-cell/original-id lengths (2/3) must both equal point count 3"},
      {"permutation", [](auto& p) { p.original_ids = {1, 1, 2}; },
       "original_ids must be a permutation of 0..3; invalid value 1 at internal point 1"},
      {"medoid outside its cell", [](auto& p) { p.medoids[1] = 0; },
       "medoid 0 does not belong to partition cell 1"},
      {"scan-only medoid", [](auto& p) { p.medoids[1] = 2; },
       "scan-only medoid for partition cell 1 must be its deterministic first point 1"},
      {"point cell", [](auto& p) { p.point_cell[2] = 0; },
       "point_cell maps point 2 to cell 0, expected 1"},
      {"attribute value", [](auto& p) { p.attributes[0][2] = 0; },
       "point 2 attribute 0 does not match partition cell 1"},
      {"nonzero global medoid", [](auto& p) { p.global_medoid = 1; },
       "an index without global graph traversal must use deterministic global_medoid 0"},
      {"self edge", [](auto& p) {
         // The edges of point i are neighbors[offsets[i]] up to, but not including,
         // neighbors[offsets[i + 1]]. Here point 0 owns the single edge and it leads back to 0.
         p.graph.offsets = {0, 1, 1, 1};
         p.graph.neighbors = {0};
       },
       "graph contains a self-edge at point 0"},
      {"edge in a scan-only index", [](auto& p) {
         // The edge runs from point 1 to point 2, which share cell 1, so it is well formed; it is
         // refused just because a scan-only index may hold no edges.
         p.graph.offsets = {0, 0, 1, 1};
         p.graph.neighbors = {2};
       },
       "an exact/scan-only index must not persist unused graph edges"},
  };
  // The unedited parts must pass first, otherwise the failures below could not be put down to the
  // edits.
  ASSERT_TRUE(assemble(parts_of(ix)).has_value());
  for (const auto& c : cases) {
    AnnSegmentParts parts = parts_of(ix);
    c.edit(parts);
    const auto r = assemble(std::move(parts));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ann::PalixError::invalid_format(c.text)) << c.name;
  }
  // The supplied vector block is validated first.
  AnnSegmentParts short_block = parts_of(ix);
  // Three floats are supplied where 3 points of dimension 2 need 6.
  EXPECT_FALSE(AnnIndex::assemble(std::move(short_block), WipingVector<float>{1, 2, 3}).has_value());
  // Rehydration counts.
  using Kind = SegmentError::Kind;
  // The last argument is the number of vector slots filled. Here the block has the right length of
  // 6 and the count is wrong; in the next check the count of 3 is right and the length is wrong.
  EXPECT_EQ(AnnIndex::assemble_with_vectors(parts_of(ix), WipingVector<float>(6), 2).error().display(),
            "rehydration filled 2 of 3 vector slots");
  EXPECT_EQ(AnnIndex::assemble_with_vectors(parts_of(ix), WipingVector<float>(5), 3).error().display(),
            "rehydrated vectors length 5 != n*dim 6");
  const auto palix = AnnIndex::assemble_with_vectors(parts_of(ix), WipingVector<float>{1, 2}, 1);
  // Both the count and the length are wrong here, and the error is of the rehydration kind, not
  // one wrapped from the inner index.
  EXPECT_EQ(palix.error().kind, Kind::RehydrationCount);
  AnnSegmentParts bad_attr = parts_of(ix);
  // Internal point 2 is row 30, which lies in cell 1 because its attribute is 1; a 0 contradicts
  // the partition. Count and length are right this time, so the error comes from the inner checks
  // and carries their text behind a prefix.
  bad_attr.attributes[0][2] = 0;
  const auto wrapped = AnnIndex::assemble_with_vectors(std::move(bad_attr),
                                                       WipingVector<float>(6, 1.0f), 3);
  EXPECT_EQ(wrapped.error().display(),
            "PALIX rejected the decoded segment: invalid format: point 2 attribute 0 does not "
            "match partition cell 1");
}

TEST(AnnIndexAssemble, ScanOnlyBoundInPointCount) {
  // 20000 points: scan-only, so any edge is refused.
  auto rows = testing::make_rows(20000, 2, 0, 1, 3);
  const AnnIndex scan = AnnIndex::build(std::move(rows), 0, AnnMetric::L2, 2).value();
  AnnSegmentParts parts = parts_of(scan);
  // There are n + 1 = 20001 offsets. With the first at 0 and the others at 1, point 0 has one
  // edge, to point 1, and the other points have none. It is not a self-edge and stays in range, so
  // what remains to object to is that the index is scan-only.
  parts.graph.offsets.assign(20001, 1);
  parts.graph.offsets[0] = 0;
  parts.graph.neighbors = {1};
  EXPECT_EQ(assemble(std::move(parts)).error().message,
            "an exact/scan-only index must not persist unused graph edges");
  // Above the bound every point needs its SQ8 codes.
  AnnSegmentParts graph = parts_of(testing::shared_graph_index(AnnMetric::L2));
  EXPECT_EQ(graph.sq8.codes.size(), testing::kGraphRows * testing::kGraphDim);
  // Dropping one point's codes leaves 20039 * 4 = 80156 entries where 20040 * 4 = 80160 are
  // needed, which is the shape named in the expected message.
  graph.sq8.codes.resize(graph.sq8.codes.size() - testing::kGraphDim);
  EXPECT_EQ(assemble(std::move(graph)).error().message,
            "SQ8 shape (80156, 4) must have dimension 4 and 20040 point codes for this "
            "configuration");
}

// Returns void because the ASSERT macros need it. A failed one leaves this helper but not its
// caller, so the name and the query number in the message tell which comparison broke.
void expect_same_answers(const AnnIndex& a, const AnnIndex& b, std::size_t dim,
                         std::uint32_t values, const char* name) {
  ann::testing::Lcg rng(17);
  for (int t = 0; t < 1000; ++t) {
    const auto q = testing::query_of(dim, rng);
    std::vector<ann::FilterCondition> filter;
    // One query in three is filtered. With 4 values, t = 1, 4, 7 and 10 ask for codes 1, 0, 3 and
    // 2, so each code gets its turn. At t = 7 k is 8 and ef is 16.
    if (t % 3 == 1) filter.push_back({0, {static_cast<std::uint32_t>(t % values)}});
    const std::size_t k = 1 + t % 12;
    const auto x = a.search(q, k, 2 * k, filter).value();
    const auto y = b.search(q, k, 2 * k, filter).value();
    ASSERT_EQ(x.size(), y.size()) << name << " " << t;
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(x[i].row_id, y[i].row_id) << name << " " << t;
      // Equal bits, not merely close values: reassembly must not change the arithmetic of a
      // search.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i].distance),
                std::bit_cast<std::uint32_t>(y[i].distance)) << name << " " << t;
    }
  }
}

TEST(AnnSegmentRoundTrip, AnswersLikeTheOriginal) {
  struct Case {
    const char* name;
    AnnMetric metric;
    std::size_t n;  // 0: the shared graph index
  };
  const Case cases[] = {
      {"l2 scan-only", AnnMetric::L2, 500},         {"inner scan-only", AnnMetric::Inner, 500},
      {"cosine scan-only", AnnMetric::Cosine, 500}, {"inner above the bound", AnnMetric::Inner, 20050},
      {"l2 graph", AnnMetric::L2, 0},               {"cosine graph", AnnMetric::Cosine, 0},
  };
  constexpr std::size_t kDim = testing::kGraphDim;
  for (const auto& c : cases) {
    // Holds the index built for this case outside the if block, because original refers to it
    // until the end of the iteration. It stays empty when the shared index is used.
    std::optional<AnnIndex> own;
    if (c.n != 0) {
      own = AnnIndex::build(testing::make_rows(c.n, kDim, 1, 4, 8), 1, c.metric, kDim).value();
    }
    const AnnIndex& original = c.n != 0 ? *own : testing::shared_graph_index(c.metric);
    const auto again = assemble(parts_of(original));
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().message;
    expect_same_answers(original, *again, kDim, 4, c.name);
    // Supplied vectors (what the sealed cache decrypts) go through the same
    // checks; cosine rows are normalised again, which may move last bits, so
    // only the other metrics must match bit for bit.
    AnnSegmentParts parts = parts_of(original);
    // The block is copied and n is read before parts is moved into the call below.
    WipingVector<float> block = parts.vectors;
    const std::size_t n = parts.n;
    const auto supplied = AnnIndex::assemble_with_vectors(std::move(parts), std::move(block), n);
    ASSERT_TRUE(supplied.has_value()) << c.name << ": " << supplied.error().display();
    if (c.metric != AnnMetric::Cosine) expect_same_answers(original, *supplied, kDim, 4, c.name);
  }
}

// A multi-cell graph index above 20000 points gives the same segment bytes
// under 1, 2 and 8 threads and on another run (the shared index), and every
// graph built passes the neighbour-graph checks with rows of at most
// m_local + 2.
TEST(AnnSegmentDeterminism, SameBytesUnderAnyThreadCount) {
  // The shared index was built outside the arenas below, so its bytes also serve as the result of
  // a separate run.
  const auto reference = encode_ann_segment(testing::shared_graph_index(AnnMetric::L2), nullptr).value();
  for (const int threads : {1, 2, 8}) {
    // The arena caps how many threads can join the TBB work started inside execute, so the whole
    // build has to run within it.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const AnnIndex ix = AnnIndex::build(testing::graph_rows(), 1, AnnMetric::L2, testing::kGraphDim).value();
      const auto& p = ix.index();
      // Several cells and a nonempty graph are what make the comparison meaningful; with a
      // scan-only index there would be no graph for the thread count to affect. A failed ASSERT
      // leaves just the lambda, and the loop goes on to the next thread count.
      ASSERT_EQ(p.partition.cells.size(), 5u);
      ASSERT_GT(p.graph.neighbors.size(), 0u);
      EXPECT_TRUE(ann::palix_validate_neighbor_lists(p.graph, "graph").has_value());
      EXPECT_TRUE(ann::palix_validate_local_graph(p.graph, p.partition.cells, p.medoids, true).has_value());
      EXPECT_TRUE(ann::palix_validate_local_only(p.graph, p.point_cell).has_value());
      for (std::size_t i = 0; i < p.store.len; ++i) ASSERT_LE(p.graph.row(i).size(), p.params.m_local + 2);
      // Compared inside EXPECT_TRUE so that a mismatch reports the thread count without printing
      // two whole segments.
      EXPECT_TRUE(encode_ann_segment(ix, nullptr).value() == reference) << threads;
    });
  }
}

}  // namespace
}  // namespace orvanta::vector
