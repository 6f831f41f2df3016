// The embedder-free maintenance operations on 100k atoms, plaintext and
// encrypted: the inventory of both regions, the count of each, a fetch by
// ids and a verify of 10k random ids, and a forget of 1k ids; beside
// PostgreSQL doing the plaintext equivalents (bench/mem_maintenance_pg_peer.py
// through bench/pg_cluster.py, run after our benchmarks). A repeated count of
// an unchanged region is answered from what the last count remembered, so the
// count is also timed right after a write to the region's table, and once as
// the process's first count, before anything was kept. Targets: count within
// 2x of PostgreSQL, fetch by ids within 1x; encrypted verify at least 20k
// atoms per second; a forget of 1k encrypted atoms writes its key tombstones
// in one synced batch (the synced batches are counted).
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

#include "bench_peer.h"
#include "core/fault_point.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/inventory.h"
#include "mem/lifecycle/verify.h"
#include "mem_bench_fixture.h"

namespace {

namespace mem = orvanta::mem;
using orvanta::bench::check;
using orvanta::bench::Fixture;
using orvanta::bench::kAtoms;

constexpr std::size_t kFetchIds = 10'000;
constexpr std::size_t kForgetIds = 1'000;
constexpr int kForgetRounds = 3;

Fixture& fixture() {
  static Fixture f;
  return f;
}

mem::MemoryMaintenance maintenance() { return mem::MemoryMaintenance(fixture().core); }

// 10k distinct random ids of the region whose ids start after `offset`.
std::vector<std::int64_t> random_ids(std::int64_t offset, std::uint64_t seed) {
  std::vector<std::int64_t> all(kAtoms);
  std::iota(all.begin(), all.end(), offset + 1);
  std::mt19937_64 rng(seed);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(kFetchIds);
  return all;
}

std::int64_t offset_of(std::string_view region) { return region == "plain" ? 0 : kAtoms; }

void BM_Inventory(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto entries = maintenance().inventory();
    check(entries && entries->size() == 2 && entries->front().live_atoms == std::uint64_t(kAtoms),
          "inventory");
  }
}

void count(benchmark::State& state, const char* region) {
  fixture();
  for (auto _ : state) {
    auto counted = maintenance().count_region(region);
    check(counted && *counted == std::uint64_t(kAtoms), "count");
  }
  state.SetItemsProcessed(state.iterations() * kAtoms);
}

// The count after a write to the region's table, which voids what an
// earlier count remembered: the write is kept out of the time.
void recount(benchmark::State& state, const char* region) {
  Fixture& f = fixture();
  const mem::RegionAttachment attachment = f.memory->find_attachment(region).value();
  auto connection = orvanta::sql::session::Connection::open(f.core).value();
  const std::string touch = fmt::format(
      "UPDATE {} SET access_count = access_count + 1 WHERE id = {}", attachment.atom_table,
      offset_of(region) + 1);
  for (auto _ : state) {
    state.PauseTiming();
    check(connection.execute(touch).has_value(), "touch");
    state.ResumeTiming();
    auto counted = maintenance().count_region(region);
    check(counted && *counted == std::uint64_t(kAtoms), "recount");
  }
  state.SetItemsProcessed(state.iterations() * kAtoms);
}

void fetch_by_ids(benchmark::State& state, const char* region) {
  fixture();
  const std::vector<std::int64_t> ids = random_ids(offset_of(region), 7);
  for (auto _ : state) {
    auto fetched = maintenance().fetch_by_ids(region, ids);
    check(fetched && fetched->size() == kFetchIds && fetched->back(), "fetch by ids");
  }
  state.SetItemsProcessed(state.iterations() * kFetchIds);
}

void verify(benchmark::State& state, const char* region) {
  fixture();
  const std::vector<std::int64_t> ids = random_ids(offset_of(region), 11);
  for (auto _ : state) {
    auto attested = maintenance().verify(region, ids);
    check(attested && attested->size() == kFetchIds &&
              attested->front().verdict != mem::AttestationVerdict::Missing,
          "verify");
  }
  state.SetItemsProcessed(state.iterations() * kFetchIds);
}

// Synced key-store batches and single slot writes of the forgets.
int synced_batches = 0;
int single_writes = 0;

void forget(benchmark::State& state, const char* region) {
  fixture();
  std::vector<std::int64_t> pool(kAtoms);
  std::iota(pool.begin(), pool.end(), offset_of(region) + 1);
  std::mt19937_64 rng(13);
  std::shuffle(pool.begin(), pool.end(), rng);
  orvanta::ScopedFaultHook hook([](std::string_view point) -> std::optional<orvanta::IoError> {
    if (point == "key_slot.write_copies") ++synced_batches;
    if (point == "key_slot.write_copy") ++single_writes;
    return std::nullopt;
  });
  std::size_t round = 0;
  for (auto _ : state) {
    const std::span<const std::int64_t> ids(pool.data() + round * kForgetIds, kForgetIds);
    ++round;
    auto receipt = maintenance().forget(region, ids, false);
    check(receipt && receipt->rows_deleted == kForgetIds, receipt ? "forget" : receipt.error().message());
  }
  state.SetItemsProcessed(state.iterations() * kForgetIds);
}

void BM_FirstCountPlain(benchmark::State& state) { count(state, "plain"); }
void BM_FirstCountSealed(benchmark::State& state) { count(state, "sealed"); }
void BM_CountPlain(benchmark::State& state) { count(state, "plain"); }
void BM_CountSealed(benchmark::State& state) { count(state, "sealed"); }
void BM_RecountPlain(benchmark::State& state) { recount(state, "plain"); }
void BM_RecountSealed(benchmark::State& state) { recount(state, "sealed"); }
void BM_FetchByIdsPlain(benchmark::State& state) { fetch_by_ids(state, "plain"); }
void BM_FetchByIdsSealed(benchmark::State& state) { fetch_by_ids(state, "sealed"); }
void BM_VerifyPlain(benchmark::State& state) { verify(state, "plain"); }
void BM_VerifySealed(benchmark::State& state) { verify(state, "sealed"); }
void BM_ForgetPlain(benchmark::State& state) { forget(state, "plain"); }
void BM_ForgetSealed(benchmark::State& state) {
  synced_batches = single_writes = 0;
  forget(state, "sealed");
}

// Once each, before any other count (the inventory counts too).
BENCHMARK(BM_FirstCountPlain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstCountSealed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Inventory)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CountPlain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CountSealed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RecountPlain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RecountSealed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FetchByIdsPlain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FetchByIdsSealed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VerifyPlain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VerifySealed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Forgetting changes the regions: last, a fixed number of distinct rounds.
BENCHMARK(BM_ForgetPlain)->Unit(benchmark::kMillisecond)->Iterations(kForgetRounds);
BENCHMARK(BM_ForgetSealed)->Unit(benchmark::kMillisecond)->Iterations(kForgetRounds);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ms = [&](const char* name) {
    return reporter.time_of(fmt::format("{}/min_time:1.000", name));
  };
  const auto once = [&](const char* name) {
    return reporter.time_of(fmt::format("{}/iterations:{}", name, kForgetRounds));
  };
  // PostgreSQL's milliseconds for count, fetch and forget.
  const std::vector<double> pg = orvanta::bench::peer_numbers("mem_maintenance_pg_peer.py", 3);
  std::printf("ms                      plaintext  encrypted  postgresql\n");
  std::printf("inventory (2 regions)   %9.3f\n", ms("BM_Inventory"));
  const auto first = [&](const char* name) {
    return reporter.time_of(fmt::format("{}/iterations:1", name));
  };
  std::printf("first count             %9.3f  %9.3f  %9.3f\n", first("BM_FirstCountPlain"),
              first("BM_FirstCountSealed"), pg[0]);
  std::printf("count                   %9.3f  %9.3f  %9.3f\n", ms("BM_CountPlain"),
              ms("BM_CountSealed"), pg[0]);
  std::printf("count after a write     %9.3f  %9.3f  %9.3f\n", ms("BM_RecountPlain"),
              ms("BM_RecountSealed"), pg[0]);
  std::printf("fetch_by_ids 10k        %9.3f  %9.3f  %9.3f\n", ms("BM_FetchByIdsPlain"),
              ms("BM_FetchByIdsSealed"), pg[1]);
  std::printf("verify 10k              %9.3f  %9.3f\n", ms("BM_VerifyPlain"),
              ms("BM_VerifySealed"));
  std::printf("forget 1k               %9.3f  %9.3f  %9.3f\n", once("BM_ForgetPlain"),
              once("BM_ForgetSealed"), pg[2]);
  orvanta::bench::print_peer_ratio("plaintext count / postgresql         ", ms("BM_CountPlain"),
                                   pg[0], "2");
  orvanta::bench::print_peer_ratio("plaintext count after a write / pg   ",
                                   ms("BM_RecountPlain"), pg[0], "2");
  orvanta::bench::print_peer_ratio("encrypted count after a write / pg   ",
                                   ms("BM_RecountSealed"), pg[0], "2");
  orvanta::bench::print_peer_ratio("plaintext fetch_by_ids / postgresql  ",
                                   ms("BM_FetchByIdsPlain"), pg[1], "1");
  if (ms("BM_VerifySealed") > 0)
    std::printf("encrypted verify                     %.0f atoms/s (target at least 20000)\n",
                kFetchIds / (ms("BM_VerifySealed") / 1000.0));
  std::printf("encrypted forgets: %d rounds, %d synced key-store batches, %d single slot writes\n",
              kForgetRounds, synced_batches, single_writes);
  benchmark::Shutdown();
  return 0;
}
