// Re-weaving a region's similarity web from policies planted by SQL: live
// sources get fresh policy edges (user-made similar_to edges kept, the
// source never linked, the distance ceiling and the kind filter applied),
// expired and gone sources lose their policy and its edges, pages of 256,
// a malformed policy stopping the run before its page, the decoding of a
// stored policy row, and a re-embed whose report carries the counts.
#include "mem/edges/similarity_reweave.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/database_core.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/reembed_region.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

class ReweaveRegion {
 public:
  explicit ReweaveRegion(bool encrypted)
      : region_(engine_.memory(), "notes", encrypted, 2, EmbeddingMetric::L2) {}

  PlantedRegion& region() { return region_; }
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  void atom_at(std::int64_t id, float x, std::string kind = "fact",
               std::optional<std::int64_t> expires_at = std::nullopt) {
    PlantedAtom atom = planted(id, expires_at);
    atom.kind = std::move(kind);
    atom.vector = std::vector<float>{x, 0};
    region_.plant(atom);
  }
  void policy(std::int64_t source, std::int64_t neighbors, double max_distance,
              std::string_view kinds = "[]") {
    exec(
        "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, "
        "kinds) VALUES ($1, $2, $3, $4, CAST($5 AS JSONB))",
        {Value::integer(region_.id()), Value::integer(source), Value::integer(neighbors),
         Value::real(max_distance), Value::text(kinds)});
  }
  // A similar_to edge; `ledgered` records it as made by the source's policy.
  void edge(std::int64_t src, std::int64_t dst, double weight, bool ledgered) {
    exec(
        "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ($1, $2, 'similar_to', $3)",
        {Value::integer(src), Value::integer(dst), Value::real(weight)});
    if (ledgered)
      exec("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ($1, $2)",
           {Value::integer(src), Value::integer(dst)});
  }
  void exec(std::string_view sql, std::vector<Value> params) {
    auto connection = connect(core());
    auto done = connection.execute_params(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  Result<ReweaveCounts, MemoryError> reweave() {
    LifecycleGuard guard(core());
    std::lock_guard<ByteLock> write_lock(core()->memory_write_lock());
    return reweave_similarity_web(memory(), "notes", nullptr, guard);
  }

  // "src->dst weight" for every similar_to edge, "*" after a ledgered one.
  std::vector<std::string> web() {
    auto connection = connect(core());
    auto edges = connection.query(
        "SELECT e.src_id, e.dst_id, e.weight, (SELECT COUNT(*) FROM memory_similarity_edges s "
        "WHERE s.src_id = e.src_id AND s.dst_id = e.dst_id) FROM memory_edges e WHERE e.kind = "
        "'similar_to' ORDER BY e.src_id, e.dst_id");
    EXPECT_TRUE(edges) << edges.error().message();
    std::vector<std::string> out;
    if (!edges) return out;
    for (const sql::Row& row : edges->rows)
      out.push_back(fmt::format("{}->{} {:.3f}{}", row[0].as_integer(), row[1].as_integer(),
                                row[2].as_real(), row[3].as_integer() > 0 ? "*" : ""));
    return out;
  }
  std::vector<std::string> policy_sources() {
    return rows_of(core(), "SELECT src_id FROM memory_similarity_policies ORDER BY src_id");
  }
  std::int64_t ledger_rows() {
    return static_cast<std::int64_t>(
        rows_of(core(), "SELECT src_id FROM memory_similarity_edges").size());
  }

 private:
  EngineOnFile engine_;
  PlantedRegion region_;
};

class SimilarityReweave : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothKinds, SimilarityReweave, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST_P(SimilarityReweave, NoPoliciesChangeNothing) {
  ReweaveRegion set(GetParam());
  set.atom_at(1, 0);
  set.edge(1, 1, 0.5, false);
  auto counts = set.reweave();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (ReweaveCounts{0, 0}));
  EXPECT_EQ(set.web(), std::vector<std::string>{"1->1 0.500"});
}

TEST_P(SimilarityReweave, LiveSourcesAreRewovenAndGoneOnesCleared) {
  ReweaveRegion set(GetParam());
  set.atom_at(1, 0);
  set.atom_at(2, 1);
  set.atom_at(3, 2);
  set.atom_at(4, 10);
  set.atom_at(6, 1.5);
  set.atom_at(7, 0.2, "note");           // nearest of all, but of another kind
  set.atom_at(8, 3, "fact", 1'000'000);  // expired long ago
  set.atom_at(10, 20);
  set.atom_at(11, 20);
  // 1: two neighbours within 3 among facts; its user-made edge to 2 stays
  // and its stale policy edge to 4 goes.
  set.policy(1, 2, 3.0, R"(["fact","fact"])");
  set.edge(1, 2, 0.9, false);
  set.edge(1, 4, 0.1, true);
  // 8 expired: its policy edge goes, its user-made edge stays.
  set.policy(8, 1, 5.0);
  set.edge(8, 2, 0.5, true);
  set.edge(8, 3, 0.7, false);
  // 9 has no row at all.
  set.policy(9, 1, 5.0);
  set.edge(9, 2, 0.5, true);
  // 10: a ceiling of 0 admits only atoms at distance 0.
  set.policy(10, 3, 0.0);

  auto counts = set.reweave();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (ReweaveCounts{2, 3}));
  const std::vector<std::string> expected = {"1->2 0.900", "1->6 0.400*", "8->3 0.700",
                                             "10->11 1.000*"};
  EXPECT_EQ(set.web(), expected);
  EXPECT_EQ(set.policy_sources(), (std::vector<std::string>{"Integer(1)", "Integer(10)"}));

  // Again: the same web, the same edges re-made.
  counts = set.reweave();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (ReweaveCounts{2, 0}));
  EXPECT_EQ(set.web(), expected);
}

TEST(SimilarityReweavePages, AMalformedPolicyStopsBeforeItsPage) {
  ReweaveRegion set(false);
  std::vector<PlantedAtom> atoms;
  for (std::int64_t id = 1; id <= 258; ++id) {
    PlantedAtom atom = planted(id);
    atom.vector = std::vector<float>{static_cast<float>(id), 0};
    atoms.push_back(atom);
  }
  set.region().plant_all(atoms);
  for (std::int64_t id = 1; id <= 256; ++id) set.policy(id, 1, 1.5);
  set.policy(257, -1, 1.5);
  EXPECT_EQ(outcome(set.reweave()), "stored similarity neighbor count is out of range");
  EXPECT_EQ(set.ledger_rows(), 256);  // the first page stays re-woven

  set.exec("UPDATE memory_similarity_policies SET neighbors = 1 WHERE src_id = 257", {});
  auto counts = set.reweave();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (ReweaveCounts{257, 0}));
  EXPECT_EQ(set.ledger_rows(), 257);
}

TEST(SimilarityPolicyDecoding, ByTheTable) {
  struct Case {
    std::vector<Value> row;
    std::string expected;  // the decoded policy, or the start of the error
  };
  const auto row = [](Value neighbors, Value max_distance, Value kinds) {
    return std::vector<Value>{Value::integer(7), std::move(neighbors), std::move(max_distance),
                              std::move(kinds)};
  };
  const std::vector<Case> cases = {
      {row(Value::integer(2), Value(), Value::text(R"(["b","a","b"])")), "7 2 0 [a,b]"},
      {row(Value::integer(0), Value::integer(3), Value::text(R"( [ "x" ] )")), "7 0 3 [x]"},
      {row(Value::integer(1), Value::real(0.25), Value::text("[]")), "7 1 0.25 []"},
      {row(Value::integer(-1), Value::real(0.5), Value::text("[]")),
       "stored similarity neighbor count is out of range"},
      {row(Value::text("2"), Value::real(0.5), Value::text("[]")), "expected integer, got"},
      {row(Value::integer(1), Value::real(1e300), Value::text("[]")),
       "stored number is outside the finite f32 range"},
      {row(Value::integer(1), Value::text("0.5"), Value::text("[]")),
       "stored number has unexpected type"},
      {row(Value::integer(1), Value::real(0.5), Value::integer(3)), "expected text, got"},
      {row(Value::integer(1), Value::real(0.5), Value::text(R"({"a":1})")),
       "stored similarity kind filter is invalid: expected an array of strings"},
      {row(Value::integer(1), Value::real(0.5), Value::text(R"(["a",1])")),
       "stored similarity kind filter is invalid: expected an array of strings"},
      {row(Value::integer(1), Value::real(0.5), Value::text(R"(["a"] x)")),
       "stored similarity kind filter is invalid: "},
  };
  for (const Case& c : cases) {
    auto decoded = decode_similarity_policy(c.row);
    std::string got;
    if (decoded) {
      got = fmt::format("{} {} {} [{}]", decoded->source, decoded->neighbors, decoded->max_distance,
                        fmt::join(decoded->kinds, ","));
      EXPECT_EQ(got, c.expected);
    } else {
      got = decoded.error().message();
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    }
  }
}

// Re-embedding re-weaves the region's web with the new vectors and reports
// the counts.
TEST_P(SimilarityReweave, AReembedReportsTheRewovenWeb) {
  ReweaveRegion set(GetParam());
  set.atom_at(1, 0);
  set.atom_at(2, 5);
  set.atom_at(3, 9);
  set.atom_at(4, 1, "fact", 1'000'000);
  set.policy(1, 1, 0.5);
  set.edge(1, 2, 0.2, true);
  set.policy(4, 1, 0.5);
  set.edge(4, 1, 0.2, true);
  // The new model puts "atom 1" and "atom 3" on one point, "atom 2" apart.
  struct ByText final : Embedder {
    std::size_t dim() const override { return 2; }
    EmbeddingMetric metric() const override { return EmbeddingMetric::L2; }
    std::string_view model_id() const override { return "m2"; }
    Result<EmbeddingVectors, EmbedError> embed_with_cancel(TextList texts,
                                                           const CancelToken*) override {
      EmbeddingVectors vectors;
      for (std::string_view text : texts)
        vectors.push_back(text == "atom 2" ? std::vector<float>{7, 7} : std::vector<float>{1, 1});
      return vectors;
    }
  };
  auto report = set.memory().reembed_region("notes", std::make_shared<ByText>());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (ReembedReport{4, "m2", !GetParam(), 1, 2}));
  EXPECT_EQ(set.web(), std::vector<std::string>{"1->3 1.000*"});
}

}  // namespace
}  // namespace orvanta::mem::test
