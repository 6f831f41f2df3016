// The command tool driven from C++ (Python only registers tools; nothing in
// Python calls one):
// - run_command of `true` (spawn, wait, collect both streams) per call,
//   beside Python's subprocess.run(["true"], capture_output=True) timed by
//   /usr/bin/python3 in the same run, the two taking turns. Target: no
//   slower than Python.
// - a child writing 256 MiB to standard output, drained (1 MiB kept, the rest
//   read and dropped), beside the shell pipeline
//   `head -c 256M /dev/zero | cat >/dev/null`. Target: within 2x of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ai/tools/run_command.h"
#include "ai/tools/tool.h"
#include "bench_peer.h"
#include "sql/json/json_text.h"

namespace {

using orvanta::ai::Tool;
using orvanta::sql::JsonValue;

constexpr int kSpawnCalls = 1000;
constexpr std::int64_t kDrainBytes = std::int64_t{256} << 20;

std::unique_ptr<Tool> command_tool() {
  auto built = orvanta::ai::make_run_command_tool({"true", "head"}, std::filesystem::temp_directory_path(), 600000);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    std::exit(1);
  }
  return std::move(*built);
}

JsonValue arguments(const char* text) {
  orvanta::sql::CancelPoll poll;
  return *orvanta::sql::json_parse_text(text, poll);
}

void run_calls(benchmark::State& state, const char* call_text) {
  const std::unique_ptr<Tool> tool = command_tool();
  const JsonValue call = arguments(call_text);
  for (auto _ : state) {
    auto answer = tool->call(call);
    if (!answer || answer->find("\"exit_code\":0") == std::string::npos) {
      state.SkipWithError(answer ? answer->c_str() : answer.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->size());
  }
}

void BM_RunCommandTrue(benchmark::State& state) { run_calls(state, R"({"program":"true"})"); }
BENCHMARK(BM_RunCommandTrue)->Iterations(kSpawnCalls)->Unit(benchmark::kMicrosecond);

void BM_RunCommandDrain256MiB(benchmark::State& state) {
  run_calls(state, R"({"program":"head","args":["-c","268435456","/dev/zero"]})");
  state.SetBytesProcessed(state.iterations() * kDrainBytes);
}
BENCHMARK(BM_RunCommandDrain256MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellPipelineDrain256MiB(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("head -c 256M /dev/zero | cat >/dev/null") != 0) {
      state.SkipWithError("the shell pipeline failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kDrainBytes);
}
BENCHMARK(BM_ShellPipelineDrain256MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Microseconds per subprocess.run(["true"], capture_output=True) over
// `calls` calls in /usr/bin/python3 (its start-up not counted).
double python_us_per_run(int calls) {
  const std::string command =
      "/usr/bin/python3 -c 'import subprocess, time\n"
      "n = " + std::to_string(calls) + "\n"
      "start = time.perf_counter_ns()\n"
      "for _ in range(n): subprocess.run([\"true\"], capture_output=True)\n"
      "print((time.perf_counter_ns() - start) / n)'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double ns = 0;
  if (std::fscanf(pipe, "%lf", &ns) != 1) ns = 0;
  pclose(pipe);
  return ns / 1000.0;
}

// Microseconds per run_command of `true` over `calls` calls.
double ours_us_per_run(const Tool& tool, int calls) {
  const JsonValue call = arguments(R"({"program":"true"})");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(tool.call(call));
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Spawning costs milliseconds on a shared virtual machine and its cost drifts
// with the load, so the two sides take turns in rounds and the ratio is taken
// over the sums.
struct SpawnComparison {
  double ours_us = 0;
  double python_us = 0;
};
SpawnComparison compare_spawns() {
  constexpr int kRounds = 5;
  const std::unique_ptr<Tool> tool = command_tool();
  SpawnComparison sums;
  for (int round = 0; round < kRounds; ++round) {
    sums.ours_us += ours_us_per_run(*tool, kSpawnCalls / kRounds) / kRounds;
    sums.python_us += python_us_per_run(kSpawnCalls / kRounds) / kRounds;
  }
  return sums;
}

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto [ours_us, python_us] = compare_spawns();
  const double drain_ms = reporter.time_of("BM_RunCommandDrain256MiB/iterations:5/real_time");
  const double shell_ms = reporter.time_of("BM_ShellPipelineDrain256MiB/iterations:5/real_time");
  const double mib = static_cast<double>(kDrainBytes) / (1 << 20);
  std::printf("spawn+wait+collect of true, us per call, alternating rounds: ours %.1f, python subprocess.run "
              "%.1f, python/ours %.2f (target >= 1)\n",
              ours_us, python_us, ours_us > 0 ? python_us / ours_us : 0);
  std::printf("256 MiB drained, MiB/s: ours %.0f, head | cat %.0f, ours time / pipeline time %.2f (target <= 2)\n",
              drain_ms > 0 ? mib / (drain_ms / 1000) : 0, shell_ms > 0 ? mib / (shell_ms / 1000) : 0,
              shell_ms > 0 ? drain_ms / shell_ms : 0);
  benchmark::Shutdown();
  return 0;
}
