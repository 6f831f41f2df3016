// Re-embedding a region: the preparation refusals (nothing written), the
// conversion in place and into the table of a new shape on both kinds of
// region, what follows the switch (attachments dropped everywhere, recall on
// the new model, keys unchanged, sealed segment retired, ANN index
// persisted), and the repair-only call.
#include <gtest/gtest.h>

#include <tuple>

#include "core/database_core.h"
#include "mem/recall/recall_records.h"
#include "mem/recall_fixture.h"
#include "mem/regions/reembed_fixture.h"
#include "mem/regions/region_pin.h"
#include "mem/sealed/segment_binding.h"
#include "txn/write_txn.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

void set_region_metadata(ReembedSetup& setup, std::string_view json) {
  auto connection = connect(setup.core());
  const Value params[] = {Value::text(json), Value::integer(setup.id())};
  ASSERT_TRUE(
      connection.execute_params("UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
}

RecallQuery nearest_query(std::vector<float> vector, std::uint64_t k) {
  RecallQuery query;
  query.embedding = std::move(vector);
  query.k = k;
  query.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
  return query;
}

// One refusal of the preparation: the embedder, what the region carries,
// and the message (with {} standing for the region id).
struct PreparationCase {
  std::string label;
  std::function<std::shared_ptr<Embedder>()> embedder;
  std::function<void(ReembedSetup&, std::optional<RegionUseGuard>&)> setup;
  std::string region;
  std::string message;
};

class ReembedPreparation : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothKinds, ReembedPreparation, ::testing::Bool(),
                         [](const auto& info) { return on_off(info.param); });

TEST_P(ReembedPreparation, RefusesWithNothingWritten) {
  const auto m2 = [] { return swap_model(2, EmbeddingMetric::Cosine); };
  const std::vector<PreparationCase> cases = {
      {"dimension 0", [] { return swap_model(0, EmbeddingMetric::Cosine); }, nullptr, "notes",
       "embedding dimension must be at least 1, got 0"},
      {"dimension 65536", [] { return swap_model(65536, EmbeddingMetric::Cosine); }, nullptr,
       "notes", "embedding dimension must be between 1 and 65535, got 65536"},
      {"placeholder model", [] { return swap_model(2, EmbeddingMetric::Cosine, " Unknown "); },
       nullptr, "notes",
       "model id 'Unknown' is a placeholder; supply the embedder's stable model id"},
      {"missing region", m2, nullptr, "nope", "region 'nope' not found (call create_region first)"},
      {"region in use", m2,
       [](ReembedSetup& setup, std::optional<RegionUseGuard>& held) {
         auto attachment = setup.memory().attachment("notes");
         ASSERT_TRUE(attachment);
         auto pinned = setup.memory().pin_region("notes", *attachment, nullptr);
         ASSERT_TRUE(pinned) << pinned.error().message();
         held.emplace(std::move(*pinned));
       },
       "notes", "memory region {} is in use by another operation"},
      {"vectors mark at the recorded provenance", [] { return mock(2); },
       [](ReembedSetup& setup, std::optional<RegionUseGuard>&) {
         set_region_metadata(
             setup,
             R"({"owner":"ops","reembed_done_through":5,"reembed_phase":"vectors","reembed_to_dim":2,"reembed_to_metric":"cosine","reembed_to_model":"mock-fnv1a-bow-v1"})");
       },
       "notes",
       "memory region {} has a vectors-phase re-embed mark but already records its target "
       "provenance"},
      {"half-done conversion to another model",
       [] { return swap_model(4, EmbeddingMetric::Inner, "B"); },
       [](ReembedSetup& setup, std::optional<RegionUseGuard>&) {
         set_region_metadata(
             setup,
             R"({"owner":"ops","reembed_done_through":5,"reembed_phase":"vectors","reembed_to_dim":3,"reembed_to_metric":"l2","reembed_to_model":"A"})");
       },
       "notes",
       "region 'notes' is part-way through a re-embed to model 'A' (3 dim, l2); finish that one "
       "before starting another"},
      {"an atom without text", [] { return swap_model(3, EmbeddingMetric::L2); },
       [](ReembedSetup& setup, std::optional<RegionUseGuard>&) {
         setup.region().plant(fact_atom(2, ""));
       },
       "notes",
       "region 'notes' has 1 atom(s) stored with a vector but no text, so no new vector can be "
       "computed for them; re-embedding would leave them on the old model's vectors while "
       "reporting the region converted"},
  };
  for (const PreparationCase& c : cases) {
    SCOPED_TRACE(c.label);
    ReembedSetup setup(GetParam());
    set_region_metadata(setup, R"({"owner":"ops"})");
    setup.region().plant_all({planted(1), planted(3)});
    std::optional<RegionUseGuard> held;
    if (c.setup) c.setup(setup, held);
    const std::string row = setup.region_row();
    const auto vectors = setup.vectors_in(setup.region().table());
    const auto embedder = c.embedder();
    EXPECT_EQ(outcome(setup.memory().reembed_region(c.region, embedder)),
              fmt::format(fmt::runtime(c.message), setup.id()));
    EXPECT_EQ(setup.region_row(), row);
    EXPECT_EQ(setup.vectors_in(setup.region().table()), vectors);
  }
}

TEST_P(ReembedPreparation, ARegionAlreadyOnTheModelReportsZeros) {
  ReembedSetup setup(GetParam());
  setup.region().plant_all({planted(1), planted(2)});
  const std::string row = setup.region_row();
  const auto vectors = setup.vectors_in(setup.region().table());
  auto report = setup.reembed(mock(2));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (ReembedReport{0, "mock-fnv1a-bow-v1", false, 0, 0}));
  EXPECT_EQ(setup.region_row(), row);
  EXPECT_EQ(setup.vectors_in(setup.region().table()), vectors);
}

// A persisted sealed segment bound to the region: a key slot, the three
// binding rows and its page-store table.
void plant_sealed_segment(ReembedSetup& setup, const std::string& atom_table) {
  auto key = setup.core()->store_atom_key(9'999, WrappedKey{});
  ASSERT_TRUE(key) << key.error().message();
  auto connection = connect(setup.core());
  const std::pair<const char*, std::int64_t> rows[] = {
      {"slot", key->slot}, {"gen", static_cast<std::int64_t>(key->generation)}, {"id", 9'999}};
  for (const auto& [field, value] : rows) {
    const Value params[] = {Value::text(segment_binding_key(field, setup.id())),
                            Value::integer(value)};
    ASSERT_TRUE(
        connection.execute_params("INSERT INTO memory_meta (key, value) VALUES ($1, $2)", params));
  }
  auto txn = setup.core()->begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE((*txn)->create_table(annseg_tree_name(setup.id(), atom_table)));
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
}

struct TargetShape {
  std::string label;
  std::uint16_t dim;
  EmbeddingMetric metric;
};

class ReembedConversion : public ::testing::TestWithParam<std::tuple<bool, TargetShape>> {};

INSTANTIATE_TEST_SUITE_P(
    KindsAndShapes, ReembedConversion,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(TargetShape{"InPlace", 2, EmbeddingMetric::Cosine},
                                         TargetShape{"MetricChanged", 2, EmbeddingMetric::L2},
                                         TargetShape{"DimensionChanged", 3,
                                                     EmbeddingMetric::Cosine})),
    [](const auto& info) {
      return on_off(std::get<0>(info.param)) + std::get<1>(info.param).label;
    });

TEST_P(ReembedConversion, ConvertsEveryAtomAndSwitchesTheRegion) {
  const auto& [encrypted, shape] = GetParam();
  ReembedSetup setup(encrypted);
  setup.region().plant_range(1, 5);
  const std::string old_table = setup.region().table();
  const std::string new_table = setup.table(shape.dim, shape.metric);
  const std::string key_rows_sql = fmt::format(
      "SELECT id, key_slot, key_gen FROM {{}} WHERE region_id = {} ORDER BY id", setup.id());
  std::vector<std::string> keys_before;
  if (encrypted) {
    keys_before = rows_of(setup.core(), fmt::format(fmt::runtime(key_rows_sql), old_table));
    plant_sealed_segment(setup, old_table);
  }
  // Another engine over the same database, attached to the old model.
  std::unique_ptr<Memory> other = open_memory(setup.core());
  ASSERT_TRUE(other->attach_existing_region("notes", mock(2), nullptr, false));

  auto report = setup.reembed(swap_model(shape.dim, shape.metric));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (ReembedReport{5, "m2", !encrypted, 0, 0}));

  {
    auto connection = connect(setup.core());
    auto row = load_region_row_by_name(connection, "notes");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->embedding_dim, shape.dim);
    EXPECT_EQ((*row)->embedding_metric, shape.metric);
    EXPECT_EQ((*row)->model_id, "m2");
  }
  EXPECT_EQ(setup.mark(), std::nullopt);
  EXPECT_EQ(setup.metadata(), std::nullopt);
  std::map<std::int64_t, std::vector<float>> expected;
  for (std::int64_t id = 1; id <= 5; ++id)
    expected[id] = new_model_vector(fmt::format("atom {}", id), shape.dim);
  EXPECT_EQ(setup.vectors_in(new_table), expected);
  if (new_table != old_table) {
    EXPECT_TRUE(setup.vectors_in(old_table).empty());
  }
  if (encrypted) {
    // Each atom still opens under its own key slot and generation.
    EXPECT_EQ(rows_of(setup.core(), fmt::format(fmt::runtime(key_rows_sql), new_table)),
              keys_before);
    EXPECT_EQ(rows_of(setup.core(), "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'"),
              std::vector<std::string>{});
    const auto tables = setup.core()->named_tables().value();
    EXPECT_EQ(std::count(tables.begin(), tables.end(), annseg_tree_name(setup.id(), old_table)), 0);
  }

  // The new model recalls every atom here; the other engine lost its
  // attachment to the old one.
  auto hits =
      setup.memory().recall_query("notes", nearest_query(new_model_vector("atom 1", shape.dim), 10),
                                  false, false, nullptr, nullptr);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(ids_of(*hits).size(), 5u);
  EXPECT_EQ(outcome(other->recall_query("notes", nearest_query({1, 0}, 10), false, false, nullptr,
                                        nullptr)),
            "region 'notes' exists but is not attached to an embedder in this engine (call "
            "attach_existing_region first)");
}

TEST_P(ReembedConversion, AnEmptyRegionSwitchesWithoutABatch) {
  const auto& [encrypted, shape] = GetParam();
  ReembedSetup setup(encrypted);
  auto embedder = swap_model(shape.dim, shape.metric);
  auto report = setup.reembed(embedder);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (ReembedReport{0, "m2", false, 0, 0}));
  EXPECT_EQ(embedder->calls.load(), 0);
  auto connection = connect(setup.core());
  EXPECT_TRUE(connection.table_schema(setup.table(shape.dim, shape.metric)));
  EXPECT_EQ(setup.mark(), std::nullopt);
}

// The planted set of the recall tests, re-embedded by a model that maps each
// text to its old vector doubled, ranks as before for the doubled query.
class ReembedPlantedSet : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(BothKinds, ReembedPlantedSet, ::testing::Bool(),
                         [](const auto& info) { return on_off(info.param); });

TEST_P(ReembedPlantedSet, KeepsItsOrderUnderTheDoubledModel) {
  RecallSet set(GetParam());
  auto before = set.recall(RecallSet::query(4, kPlantedWeights), false, false);
  ASSERT_TRUE(before) << before.error().message();
  auto doubled = swap_model(2, EmbeddingMetric::L2, "planted-x2");
  const std::map<std::string, std::vector<float>, std::less<>> old_vectors = {
      {"apple apple apple", {5, 0}},
      {"blue sky", {3, 0}},
      {"green apple", {2, 0}},
      {"red apple pie", {1, 0}}};
  doubled->vector_of = [&](std::string_view text) {
    std::vector<float> vector = old_vectors.find(text)->second;
    for (float& component : vector) component *= 2;
    return vector;
  };
  auto report = set.memory().reembed_region("r", doubled);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->atoms_migrated, 4u);
  RecallQuery query = RecallSet::query(4, kPlantedWeights);
  query.embedding = std::vector<float>{2, 0};
  auto after = set.recall(std::move(query), false, false);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(ids_of(*after), ids_of(*before));
  EXPECT_EQ(ids_of(*after).size(), 4u);
}

// A plaintext region's SQL ANN index is persisted after the switch, and a
// reopened database serves ANN queries from it.
TEST(ReembedAnnIndex, APersistedIndexServesAfterReopen) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("ann.db");
  const std::string table = atom_table_name(2, EmbeddingMetric::L2, false);
  {
    auto core = region_keys_db(path, true);
    auto memory = open_memory(core);
    PlantedRegion region(*memory, "notes", false);
    region.plant_range(1, 40);
    auto report = memory->reembed_region("notes", swap_model(2, EmbeddingMetric::L2));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->ann_rebuilt);
  }
  auto core = region_keys_db(path, false);
  auto connection = connect(core);
  auto nearest = connection.query(
      fmt::format("SELECT id FROM {} ORDER BY embedding <-> '[-7,1]'::VECTOR(2) LIMIT 3", table));
  ASSERT_TRUE(nearest) << nearest.error().message();
  EXPECT_EQ(nearest->rows.size(), 3u);
  auto status = connection.ann_cache_status(table, "embedding");
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->loaded);
}

}  // namespace
}  // namespace orvanta::mem::test
