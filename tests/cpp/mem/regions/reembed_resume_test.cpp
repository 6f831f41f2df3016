// Re-embedding that stops part-way: cancelled during a batch, the process
// killed inside a batch's transaction, a batch refused after the embedder
// ran (miscount, region changed, mark advanced, region key erased), a step
// broken at each stage; then the call with the same embedder that finishes
// the work, each atom converted exactly once. Also what runs beside the
// embedder: no engine lock is held, and the region refuses other use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include "core/database_core.h"
#include "core/fault_point.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/reembed_fixture.h"
#include "mem/regions/region_keys.h"
#include "mem/regions/region_pin.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

std::vector<std::string> atom_texts(std::int64_t first, std::int64_t last) {
  std::vector<std::string> texts;
  for (std::int64_t id = first; id <= last; ++id) texts.push_back(fmt::format("atom {}", id));
  return texts;
}

// (encrypted, target dimension): dimension 2 rewrites in place, 3 moves.
using KindAndMove = std::tuple<bool, std::uint16_t>;

std::string kind_and_move(const ::testing::TestParamInfo<KindAndMove>& info) {
  return on_off(std::get<0>(info.param)) + (std::get<1>(info.param) == 2 ? "InPlace" : "Moving");
}

class ReembedResume : public ::testing::TestWithParam<KindAndMove> {
 protected:
  bool encrypted() const { return std::get<0>(GetParam()); }
  std::uint16_t dim() const { return std::get<1>(GetParam()); }
  std::shared_ptr<SwapEmbedder> model() const { return swap_model(dim(), EmbeddingMetric::Cosine); }
  std::string new_table() const {
    return atom_table_name(dim(), EmbeddingMetric::Cosine, encrypted());
  }
  std::string old_table() const { return atom_table_name(2, EmbeddingMetric::Cosine, encrypted()); }
  ConvertedIds converted(const std::shared_ptr<DatabaseCore>& core, std::int64_t region,
                         const SharedKey& wrap) const {
    return converted_ids(core, region, old_table(), new_table(), wrap);
  }
};

INSTANTIATE_TEST_SUITE_P(KindsAndMoves, ReembedResume,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(2, 3)),
                         kind_and_move);

TEST_P(ReembedResume, CancelledInTheSecondBatchThenResumed) {
  ReembedSetup setup(encrypted());
  setup.region().plant_range(1, 600);
  auto token = std::make_shared<CancelToken>();
  setup.core()->set_cancel_token(token);
  auto first = model();
  first->on_call = [&](int call, TextList) {
    if (call == 2) token->trip();
    return true;
  };
  EXPECT_EQ(outcome(setup.reembed(first)), "the operation was cancelled");
  setup.core()->set_cancel_token(nullptr);

  const ConvertedIds halfway = converted(setup.core(), setup.id(), setup.wrap());
  EXPECT_EQ(halfway.converted, id_range(1, 256));
  EXPECT_EQ(halfway.untouched, id_range(257, 600));
  const std::optional<ReembedMark> mark = setup.mark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, (ReembedMark{"m2", dim(), "cosine", 256, ReembedPhase::Vectors}));

  auto second = model();
  auto report = setup.reembed(second);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->atoms_migrated, 344u);
  EXPECT_EQ(second->seen(), atom_texts(257, 600));
  const ConvertedIds done = converted(setup.core(), setup.id(), setup.wrap());
  EXPECT_EQ(done.converted, id_range(1, 600));
  EXPECT_TRUE(done.untouched.empty());
  EXPECT_EQ(setup.mark(), std::nullopt);
}

// The process killed inside the second batch's transaction: after the
// reopen exactly the committed batch is converted and the mark says so.
TEST_P(ReembedResume, KilledInTheSecondBatchThenResumedAfterReopen) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("killed.db");
  std::int64_t region_id = 0;
  {
    auto core = region_keys_db(path, true);
    auto memory = open_memory(core);
    PlantedRegion region(*memory, "notes", encrypted());
    region.plant_range(1, 600);
    region_id = region.id();
  }
  int reached[2];
  ASSERT_EQ(::pipe(reached), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(reached[0]);
    auto core = region_keys_db(path, false);
    auto memory = open_memory(core);
    int batches = 0;
    ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
      if (point == "memory.reembed_batch" && ++batches == 2) {
        const char byte = 1;
        if (::write(reached[1], &byte, 1) != 1) ::_exit(4);
        for (;;) ::pause();
      }
      return std::nullopt;
    });
    (void)memory->reembed_region("notes",
                                 swap_model(std::get<1>(GetParam()), EmbeddingMetric::Cosine));
    ::_exit(3);
  }
  ::close(reached[1]);
  char byte = 0;
  const bool in_batch = ::read(reached[0], &byte, 1) == 1;
  ::close(reached[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(in_batch) << "the child ended before its second batch";
  ASSERT_TRUE(WIFSIGNALED(status));

  auto core = region_keys_db(path, false);
  auto memory = open_memory(core);
  SharedKey wrap;
  if (encrypted()) {
    auto connection = connect(core);
    auto row = load_region_row_by_name(connection, "notes");
    ASSERT_TRUE(row && *row);
    auto keys = open_region_keys(*core, "notes", **row);
    ASSERT_TRUE(keys) << keys.error().message();
    wrap = keys->atom_wrap_key;
  }
  const ConvertedIds after_crash = converted(core, region_id, wrap);
  EXPECT_EQ(after_crash.converted, id_range(1, 256));
  EXPECT_EQ(after_crash.untouched, id_range(257, 600));
  {
    auto connection = connect(core);
    auto mark = load_reembed_mark(connection, region_id);
    ASSERT_TRUE(mark && *mark);
    EXPECT_EQ(**mark, (ReembedMark{"m2", dim(), "cosine", 256, ReembedPhase::Vectors}));
  }

  auto resumed = model();
  auto report = memory->reembed_region("notes", resumed);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->atoms_migrated, 344u);
  EXPECT_EQ(resumed->seen(), atom_texts(257, 600));
  const ConvertedIds done = converted(core, region_id, wrap);
  EXPECT_EQ(done.converted, id_range(1, 600));
  EXPECT_TRUE(done.untouched.empty());
}

// A step broken at each stage, then the call that finishes: 300 atoms make
// a full first batch and a second of 44.
struct BrokenStage {
  std::string point;
  int hit;                                // the reach of the point that fails
  std::optional<ReembedMark> mark_after;  // none: the metadata as before the call
  std::vector<std::int64_t> converted_after;
  std::uint64_t migrated_by_retry;
};

TEST_P(ReembedResume, EveryStageResumesWithTheSameEmbedder) {
  const std::vector<BrokenStage> stages = {
      {"memory.reembed_scan", 1, std::nullopt, {}, 300},
      {"memory.reembed_batch", 1, std::nullopt, {}, 300},
      {"memory.reembed_batch", 2, ReembedMark{"m2", dim(), "cosine", 256, ReembedPhase::Vectors},
       id_range(1, 256), 44},
      {"memory.reembed_switch", 1, ReembedMark{"m2", dim(), "cosine", 300, ReembedPhase::Vectors},
       id_range(1, 300), 0},
      {"memory.reembed_repair", 1, ReembedMark{"m2", dim(), "cosine", 0, ReembedPhase::Repair},
       id_range(1, 300), 0},
  };
  for (const BrokenStage& stage : stages) {
    SCOPED_TRACE(fmt::format("{} #{}", stage.point, stage.hit));
    ReembedSetup setup(encrypted());
    setup.region().plant_range(1, 300);
    auto connection = connect(setup.core());
    const Value params[] = {Value::text(R"({"owner":"ops"})"), Value::integer(setup.id())};
    ASSERT_TRUE(
        connection.execute_params("UPDATE memory_regions SET metadata = $1 WHERE id = $2", params));
    const std::optional<std::string> prior = setup.metadata();
    {
      int reached = 0;
      ScopedFaultHook hook([&](std::string_view point) -> std::optional<IoError> {
        if (point == stage.point && ++reached == stage.hit)
          return IoError::custom(IoErrorKind::Other, "injected");
        return std::nullopt;
      });
      EXPECT_EQ(outcome(setup.reembed(model())), "I/O error: injected");
    }
    if (stage.mark_after) {
      EXPECT_EQ(setup.mark(), stage.mark_after);
    } else {
      EXPECT_EQ(setup.metadata(), prior);
    }
    EXPECT_EQ(converted(setup.core(), setup.id(), setup.wrap()).converted, stage.converted_after);
    if (stage.mark_after && stage.mark_after->phase == ReembedPhase::Repair) {
      // Ordinary use is refused until the repair is resumed.
      RecallQuery query;
      query.embedding = new_model_vector("atom 1", dim());
      query.k = 3;
      EXPECT_EQ(outcome(setup.memory().recall_query("notes", std::move(query), false, false,
                                                    nullptr, nullptr)),
                "region 'notes' stopped during re-embedding to 'm2'; resume reembed_region "
                "before using it");
    }

    auto retry = model();
    auto report = setup.reembed(retry);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->atoms_migrated, stage.migrated_by_retry);
    EXPECT_EQ(report->ann_rebuilt, !encrypted());
    EXPECT_EQ(setup.mark(), std::nullopt);
    EXPECT_EQ(setup.metadata(), prior);
    EXPECT_EQ(converted(setup.core(), setup.id(), setup.wrap()).converted, id_range(1, 300));
  }
}

// What the embedder's call may find changed when it returns: the batch is
// not written and the mark keeps the last committed cursor.
struct ChangedMeanwhile {
  std::string label;
  bool encrypted_only;
  std::function<void(ReembedSetup&)> change;
  std::string message;
};

TEST_P(ReembedResume, ABatchIsRefusedWhenItsGroundChangedWhileEmbedding) {
  const std::vector<ChangedMeanwhile> cases = {
      {"miscount", false, nullptr, "embedder returned 255 vectors for 256 atoms"},
      {"dropped and re-created", false,
       [](ReembedSetup& setup) {
         run(setup.core(), fmt::format("DELETE FROM memory_regions WHERE id = {}", setup.id()));
         auto connection = connect(setup.core());
         const Value params[] = {Value::integer(setup.id() + 100)};
         ASSERT_TRUE(connection.execute_params(
             "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
             "encrypted, created_at) VALUES ($1, 'notes', 2, 'cosine', 'mock-fnv1a-bow-v1', 0, "
             "CURRENT_TIMESTAMP)",
             params));
       },
       "region 'notes' changed while its re-embedder was running; retry reembed_region"},
      {"mark advanced", false,
       [](ReembedSetup& setup) {
         auto connection = connect(setup.core());
         auto mark = load_reembed_mark(connection, setup.id());
         ASSERT_TRUE(mark && *mark);
         ReembedMark advanced = **mark;
         advanced.done_through = 77;
         ASSERT_TRUE(ReembedMark::record(connection, setup.id(), advanced));
       },
       "region 'notes' advanced while its re-embedder was running; retry reembed_region"},
      {"region key erased", true,
       [](ReembedSetup& setup) {
         // An erasure that got past the use count the conversion holds.
         const auto region = static_cast<std::uint64_t>(setup.id());
         setup.core()->release_region_use(region);
         setup.region().erase_region_key();
         setup.core()->acquire_region_use(region);
       },
       "region 'notes' has been forgotten: its content key was cryptographically erased"},
  };
  for (const ChangedMeanwhile& c : cases) {
    if (c.encrypted_only && !encrypted()) continue;
    SCOPED_TRACE(c.label);
    ReembedSetup setup(encrypted());
    setup.region().plant_range(1, 300);
    auto embedder = model();
    embedder->on_call = [&](int, TextList) {
      if (c.change) c.change(setup);
      return c.change != nullptr;
    };
    EXPECT_EQ(outcome(setup.reembed(embedder)), c.message);
    EXPECT_TRUE(converted(setup.core(), setup.id(), setup.wrap()).converted.empty());
    if (c.label == "mark advanced") {
      ASSERT_TRUE(setup.mark());
      EXPECT_EQ(setup.mark()->done_through, 77);
    }
    if (c.label == "miscount") {
      EXPECT_EQ(setup.metadata(), std::nullopt);
    }
  }
}

// Beside the embedder: no engine lock is held (a maintenance count of
// another region returns), ordinary use of the region is refused by the
// mark, and a second conversion by the use count.
TEST(ReembedConcurrency, TheEmbedderRunsWithoutLocksWhileTheRegionRefusesUse) {
  ReembedSetup setup(true);
  setup.region().plant_range(1, 3);
  PlantedRegion other(setup.memory(), "other", true);
  other.plant_range(10, 11);
  std::vector<std::string> inside;
  auto embedder = swap_model(2, EmbeddingMetric::L2);
  embedder->on_call = [&](int, TextList) {
    MemoryMaintenance maintenance(setup.core());
    auto counted = maintenance.count_region("other");
    inside.push_back(counted ? fmt::format("count {}", *counted) : counted.error().message());
    inside.push_back(outcome(setup.memory().fetch_one("notes", 1)));
    inside.push_back(outcome(setup.reembed(swap_model(2, EmbeddingMetric::L2))));
    return true;
  };
  auto report = setup.reembed(embedder);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(inside,
            (std::vector<std::string>{
                "count 2",
                "region 'notes' stopped during re-embedding to 'm2'; resume reembed_region before "
                "using it",
                fmt::format("memory region {} is in use by another operation", setup.id())}));
}

}  // namespace
}  // namespace orvanta::mem::test
