// The ready tasks read from the edge table's ends against the road that
// joins each edge to its two atoms, on a plaintext and an encrypted region:
// chains blocked at every depth, a dependency cycle written past the link
// check, targets that are done, failed, not tasks, forgotten or in another
// region, and tasks of another region that depend on this one's.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ai/belief_graph_fixture.h"
#include "core/scratch_dir.h"

namespace orvanta::ai::test {
namespace {

using mem::EdgeKind;

class ReadyTasks : public ::testing::TestWithParam<bool> {
 protected:
  ReadyTasks()
      : core_(GetParam() ? mem::test::region_keys_db(dir_.file("ready.db"), true)
                         : mem::test::memory_db()) {
    auto opened = mem::Memory::open(core_);
    EXPECT_TRUE(opened) << opened.error().message();
    memory_ = std::shared_ptr<mem::Memory>(std::move(*opened));
    for (const char* region : {"agent", "other"}) {
      auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine);
      auto made = GetParam() ? memory_->create_encrypted_region(region, embedder)
                             : memory_->create_region(region, embedder);
      EXPECT_TRUE(made) << made.error().message();
    }
    graph_ = std::make_unique<BeliefGraph>(memory_, "agent");
    other_ = std::make_unique<BeliefGraph>(memory_, "other");
  }

  std::uint64_t add(BeliefGraph& graph, std::uint64_t goal, const std::string& name,
                    TaskStatus status, const std::vector<std::uint64_t>& deps) {
    return ok(graph.add_task(Task{name, status, 0, std::nullopt}, deps, goal));
  }

  // A depends_on edge written straight into the edge table, as the link
  // check would refuse it.
  void raw_dependency(std::uint64_t src, std::uint64_t dst) {
    auto connection = mem::test::connect(core_);
    auto done = connection.execute(fmt::format(
        "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, 'depends_on')", src, dst));
    ASSERT_TRUE(done) << done.error().message();
  }

  void forget(std::uint64_t id) {
    const std::array<std::int64_t, 1> ids = {static_cast<std::int64_t>(id)};
    auto done = memory_->forget("agent", ids, /*force=*/true);
    ASSERT_TRUE(done) << done.error().message();
  }

  orvanta::testing::ScratchDir dir_;
  std::shared_ptr<DatabaseCore> core_;
  std::shared_ptr<mem::Memory> memory_;
  std::unique_ptr<BeliefGraph> graph_;
  std::unique_ptr<BeliefGraph> other_;
};

std::vector<std::string> names_of(const std::vector<std::pair<std::uint64_t, Task>>& tasks) {
  std::vector<std::string> names;
  for (const auto& [id, task] : tasks) names.push_back(fmt::format("{} {}", id, task.description));
  return names;
}

TEST_P(ReadyTasks, EdgeEndsAnswerAsTheJoinedRoad) {
  const std::uint64_t goal = ok(graph_->add_goal(Goal{"g", {}, {}, std::nullopt}));
  const std::uint64_t other_goal = ok(other_->add_goal(Goal{"o", {}, {}, std::nullopt}));
  std::vector<std::string> expected;
  auto ready = [&](std::uint64_t id, const std::string& name) {
    expected.push_back(fmt::format("{} {}", id, name));
  };

  // A chain: only its head is ready while it is pending; after it is done,
  // the next link, and so on.
  std::vector<std::uint64_t> chain;
  for (int i = 0; i < 7; ++i) {
    const std::vector<std::uint64_t> deps = chain.empty() ? std::vector<std::uint64_t>{}
                                                          : std::vector<std::uint64_t>{chain.back()};
    chain.push_back(add(*graph_, goal, fmt::format("chain {}", i),
                        i < 2 ? TaskStatus::Done : TaskStatus::Pending, deps));
  }
  const std::uint64_t head = chain[0];
  ready(chain[2], "chain 2");
  // Several dependencies: one not done blocks.
  const std::uint64_t failed = add(*graph_, goal, "failed", TaskStatus::Failed, {});
  const std::uint64_t busy = add(*graph_, goal, "busy", TaskStatus::InProgress, {head});
  add(*graph_, goal, "on done and failed", TaskStatus::Pending, {head, failed});
  add(*graph_, goal, "on busy", TaskStatus::Pending, {busy});
  const std::uint64_t on_two_done = add(*graph_, goal, "on two done", TaskStatus::Pending, {head, chain[1]});
  ready(on_two_done, "on two done");
  // A cycle of pending tasks, and a task waiting on it.
  const std::uint64_t a = add(*graph_, goal, "cycle a", TaskStatus::Pending, {});
  const std::uint64_t b = add(*graph_, goal, "cycle b", TaskStatus::Pending, {a});
  raw_dependency(a, b);
  add(*graph_, goal, "after the cycle", TaskStatus::Pending, {b});
  // A done task in a cycle with a pending one: the pending one is ready.
  const std::uint64_t c = add(*graph_, goal, "cycle done", TaskStatus::Done, {});
  const std::uint64_t d = add(*graph_, goal, "cycle pending", TaskStatus::Pending, {c});
  raw_dependency(c, d);
  ready(d, "cycle pending");
  // Targets that are not tasks: the goal, a note, a forgotten note, a
  // forgotten task, a task of another region, an id never used.
  const std::uint64_t on_goal = add(*graph_, goal, "on the goal", TaskStatus::Pending, {});
  raw_dependency(on_goal, goal);
  const std::uint64_t note = ok(graph_->add_evidence(Evidence{"s", "a note"}, goal));
  const std::uint64_t on_note = add(*graph_, goal, "on a note", TaskStatus::Pending, {});
  raw_dependency(on_note, note);
  const std::uint64_t gone_note = ok(graph_->add_evidence(Evidence{"s", "gone"}, goal));
  const std::uint64_t on_gone_note = add(*graph_, goal, "on a gone note", TaskStatus::Pending, {});
  raw_dependency(on_gone_note, gone_note);
  ready(on_gone_note, "on a gone note");
  const std::uint64_t gone_task = add(*graph_, goal, "gone", TaskStatus::Pending, {});
  const std::uint64_t on_gone_task = add(*graph_, goal, "on a gone task", TaskStatus::Pending, {gone_task});
  ready(on_gone_task, "on a gone task");
  const std::uint64_t foreign = add(*other_, other_goal, "foreign done", TaskStatus::Done, {});
  const std::uint64_t on_foreign = add(*graph_, goal, "on a foreign task", TaskStatus::Pending, {});
  raw_dependency(on_foreign, foreign);
  ready(on_foreign, "on a foreign task");  // not an edge of this region's
  const std::uint64_t on_nothing = add(*graph_, goal, "on no atom", TaskStatus::Pending, {});
  raw_dependency(on_nothing, on_nothing + 1000);
  ready(on_nothing, "on no atom");  // nor this
  // The other region's task on this one's pending task is not this region's.
  const std::uint64_t foreign_on_ours = add(*other_, other_goal, "foreign on ours", TaskStatus::Pending, {});
  raw_dependency(foreign_on_ours, on_goal);
  const std::uint64_t free = add(*graph_, goal, "free", TaskStatus::Pending, {});
  ready(free, "free");
  forget(gone_note);
  forget(gone_task);

  std::sort(expected.begin(), expected.end(), [](const std::string& x, const std::string& y) {
    return std::stoull(x) < std::stoull(y);
  });
  const std::vector<std::string> read = names_of(ok(graph_->next_unblocked_tasks()));
  EXPECT_EQ(read, names_of(ok(graph_->next_unblocked_tasks_joined())));
  EXPECT_EQ(read, expected);

  // The chain's ready link done: the next one is ready in its place.
  ok(graph_->set_task_status(chain[2], TaskStatus::Done));
  const std::vector<std::string> after = names_of(ok(graph_->next_unblocked_tasks()));
  EXPECT_EQ(after, names_of(ok(graph_->next_unblocked_tasks_joined())));
  EXPECT_EQ(std::count(after.begin(), after.end(), fmt::format("{} chain 3", chain[3])), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), fmt::format("{} chain 2", chain[2])), 0);
}

// Tasks few and far between among other atoms (ids too sparse for a table
// by offset), with chains, a cycle and a forgotten target.
TEST_P(ReadyTasks, SparseTasksAnswerAsTheJoinedRoad) {
  const std::uint64_t goal = ok(graph_->add_goal(Goal{"g", {}, {}, std::nullopt}));
  std::vector<std::uint64_t> tasks;
  std::vector<std::uint64_t> notes;  // the last note before each task
  for (int i = 0; i < 12; ++i) {
    for (int n = 0; n < 30; ++n) {
      const std::uint64_t note = ok(graph_->add_evidence(Evidence{"s", fmt::format("note {} {}", i, n)}, goal));
      if (n == 29) notes.push_back(note);
    }
    std::vector<std::uint64_t> deps;
    if (i % 3 != 0) deps.push_back(tasks.back());
    tasks.push_back(add(*graph_, goal, fmt::format("task {}", i),
                        i == 0 || i == 4 ? TaskStatus::Done : TaskStatus::Pending, deps));
  }
  raw_dependency(tasks[1], tasks[2]);  // 1 and 2 wait on each other
  raw_dependency(tasks[6], notes[4]);  // a live note just before done task 4
  const std::uint64_t gone = tasks[7];
  forget(gone);
  const std::vector<std::string> read = names_of(ok(graph_->next_unblocked_tasks()));
  EXPECT_EQ(read, names_of(ok(graph_->next_unblocked_tasks_joined())));
  // 0 and 4 done; 1 and 2 a cycle; 3 free; 5 on done 4; 6 on a note; 8 on
  // gone 7; 9 free; 10 on 9 and 11 on 10.
  std::vector<std::string> expected;
  for (int i : {3, 5, 8, 9}) expected.push_back(fmt::format("{} task {}", tasks[i], i));
  EXPECT_EQ(read, expected);
}

INSTANTIATE_TEST_SUITE_P(RegionKinds, ReadyTasks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plaintext";
                         });

}  // namespace
}  // namespace orvanta::ai::test
