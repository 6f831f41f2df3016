// The belief graph's recording paths on a plaintext region, beside the
// memory engine calls they are made of:
//   - record_check, 10,000 records, against one remember plus two links
//     (target: within 3x);
//   - verify_chain over those 10,000 records, against fetching the same
//     audit atoms (target: under 2x, linear in the records);
//   - add_task + set_task_status, 1,000 tasks, against plain remembers.
// The remember-and-links and add_task rows run twice: pooled:1 is the
// engine as it runs (its calls lease connections kept between calls, with
// their prepared statements), pooled:0 opens a fresh connection per call
// (the road before the pool), for the pool's gain in one run.
// Texts are embedded by the mock embedder (dimension 16).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/belief_graph.h"
#include "bench_database.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/connection_pool.h"
#include "mem/engine.h"
#include "mem/mock_models.h"

namespace {

namespace ai = orvanta::ai;
namespace mem = orvanta::mem;

constexpr int kChecks = 10'000;
constexpr int kTasks = 1'000;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "belief_graph_bench: %s\n", what);
  std::abort();
}

// One in-memory database per benchmark, so that commits cost no disk
// writes and the graph's own work shows, with the region "agent", a goal, a
// self-model and an action atom to anchor checks on.
struct Fixture {
  std::shared_ptr<mem::Memory> memory;
  std::unique_ptr<ai::BeliefGraph> graph;
  std::uint64_t goal = 0;
  std::uint64_t self_model = 0;
  std::uint64_t action = 0;

  Fixture() {
    auto opened = mem::Memory::open(orvanta::bench::memory_database());
    check(opened.has_value(), "memory engine not opened");
    memory = std::shared_ptr<mem::Memory>(std::move(*opened));
    check(memory
              ->create_region("agent",
                              std::make_shared<mem::MockEmbedder>(16, mem::EmbeddingMetric::Cosine))
              .has_value(),
          "region not created");
    graph = std::make_unique<ai::BeliefGraph>(memory, "agent");
    goal = graph->add_goal(ai::Goal{"keep the build green", {}, {}, std::nullopt}).value();
    self_model = graph->set_self_model(ai::SelfModel{"bench agent", goal}).value();
    action = graph->add_task(ai::Task{"run the tests", ai::TaskStatus::Pending, 0, std::nullopt},
                             {}, goal)
                 .value();
  }
};

mem::AtomInput fact(int i) {
  return ai::atom_input_for_kind("fact", "observation number " + std::to_string(i));
}

void BM_Remember(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) check(f.memory->remember("agent", fact(i++)).has_value(), "remember");
}
BENCHMARK(BM_Remember)->Iterations(kChecks)->Unit(benchmark::kMicrosecond);

// Disables the engine's connection pool for a pooled:0 row.
void apply_pooling(const Fixture& f, const benchmark::State& state) {
  if (state.range(0) == 0) f.memory->connection_pool().set_idle_limit(0);
}

void BM_RememberAndTwoLinks(benchmark::State& state) {
  Fixture f;
  apply_pooling(f, state);
  const auto goal = static_cast<std::int64_t>(f.goal);
  const auto action = static_cast<std::int64_t>(f.action);
  int i = 0;
  for (auto _ : state) {
    const auto id = f.memory->remember("agent", fact(i++));
    check(id.has_value(), "remember");
    check(f.memory->link("agent", *id, action, 1.0f, mem::EdgeKind::DerivedFrom, std::nullopt)
              .has_value(),
          "link");
    check(f.memory->link("agent", *id, goal, 1.0f, mem::EdgeKind::Refines, std::nullopt)
              .has_value(),
          "link");
  }
}
BENCHMARK(BM_RememberAndTwoLinks)
    ->ArgName("pooled")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kChecks)
    ->Unit(benchmark::kMicrosecond);

// The region whose chain BM_RecordCheck grows and the replay benchmarks read.
Fixture& chain_fixture() {
  static const std::unique_ptr<Fixture> f = std::make_unique<Fixture>();
  return *f;
}

void record_one(Fixture& f, int i) {
  auto record = ai::CoInstantiationCheck::create("step " + std::to_string(i), f.goal,
                                                 f.self_model, true, true, 0, 3);
  check(f.graph->record_check(std::move(record), f.action).has_value(), "record_check");
}

void BM_RecordCheck(benchmark::State& state) {
  Fixture& f = chain_fixture();
  int i = 0;
  for (auto _ : state) record_one(f, i++);
}
BENCHMARK(BM_RecordCheck)->Iterations(kChecks)->Unit(benchmark::kMicrosecond);

// The chain fixture with exactly kChecks records (topped up when
// BM_RecordCheck was filtered out).
Fixture& chained() {
  Fixture& f = chain_fixture();
  auto stored = f.memory->fetch_kind("agent", "audit", nullptr, kChecks + 1);
  check(stored.has_value() && stored->size() <= kChecks, "fetch_kind");
  for (int i = static_cast<int>(stored->size()); i < kChecks; ++i) record_one(f, i);
  return f;
}

void BM_FetchAuditAtoms(benchmark::State& state) {
  Fixture& f = chained();
  for (auto _ : state) {
    auto atoms = f.memory->fetch_kind("agent", "audit", nullptr, kChecks + 1);
    check(atoms.has_value() && atoms->size() == kChecks, "fetch_kind");
    benchmark::DoNotOptimize(atoms);
  }
}
BENCHMARK(BM_FetchAuditAtoms)->Unit(benchmark::kMillisecond);

void BM_VerifyChain(benchmark::State& state) {
  Fixture& f = chained();
  for (auto _ : state) {
    auto report = f.graph->verify_chain();
    check(report.has_value() && report->valid && report->total_checks == kChecks, "verify_chain");
  }
}
BENCHMARK(BM_VerifyChain)->Unit(benchmark::kMillisecond);

void BM_RememberTasksFloor(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    mem::AtomInput input = ai::atom_input_for_kind("task", "task number " + std::to_string(i++));
    input.payload = ai::task_payload(ai::Task{input.text, ai::TaskStatus::Pending, 0, std::nullopt});
    check(f.memory->remember("agent", input).has_value(), "remember");
  }
}
BENCHMARK(BM_RememberTasksFloor)->Iterations(kTasks)->Unit(benchmark::kMicrosecond);

void BM_AddTaskAndSetStatus(benchmark::State& state) {
  Fixture f;
  apply_pooling(f, state);
  int i = 0;
  for (auto _ : state) {
    const auto id = f.graph->add_task(
        ai::Task{"task number " + std::to_string(i++), ai::TaskStatus::Pending, 0, std::nullopt},
        {}, f.goal);
    check(id.has_value(), "add_task");
    check(f.graph->set_task_status(*id, ai::TaskStatus::Done).has_value(), "set_task_status");
  }
}
BENCHMARK(BM_AddTaskAndSetStatus)
    ->ArgName("pooled")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kTasks)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
