// The maintenance fetch paging through a region of 100k atoms, 4096 atoms a
// page (the cursor passed back as after_id), plaintext and encrypted,
// beside PostgreSQL doing the same keyset paging (bench/mem_fetch_pg_peer.py
// through bench/pg_cluster.py, run after our benchmarks); and the hit path of
// Memory::attachment. Targets: plaintext within 1.5x of PostgreSQL per page;
// encrypted (every row unsealed) within 4x of our plaintext; an attachment
// hit under 1 us.
//
// Atoms: 40-byte texts, a payload of about 60 bytes, vectors of 16
// components, on a database file with region keys in a temporary folder.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "mem_bench_fixture.h"

namespace {

namespace mem = orvanta::mem;

using orvanta::bench::check;
using orvanta::bench::Fixture;
using orvanta::bench::kAtoms;

constexpr std::uint64_t kPage = 4096;
constexpr std::int64_t kPages = (kAtoms + kPage - 1) / kPage;

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Pages through the whole region, the first page after id 0 as
// PostgreSQL's; returns the atoms read.
std::size_t page_through(const char* region) {
  mem::MemoryMaintenance maintenance(fixture().core);
  mem::FetchQuery query;
  query.limit = kPage;
  query.after_id = 0;
  std::size_t atoms = 0;
  for (;;) {
    auto page = maintenance.fetch_region(region, query);
    check(page.has_value(), page ? "" : page.error().message());
    atoms += page->size();
    if (page->size() < kPage) break;
    query.after_id = page->back().id;
  }
  return atoms;
}

void fetch_pages(benchmark::State& state, const char* region) {
  fixture();
  for (auto _ : state) {
    const std::size_t atoms = page_through(region);
    check(atoms == static_cast<std::size_t>(kAtoms), "every atom is read once");
  }
  state.SetItemsProcessed(state.iterations() * kAtoms);
}

void BM_MaintenanceFetchPlain(benchmark::State& state) { fetch_pages(state, "plain"); }
void BM_MaintenanceFetchSealed(benchmark::State& state) { fetch_pages(state, "sealed"); }
BENCHMARK(BM_MaintenanceFetchPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MaintenanceFetchSealed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AttachmentHit(benchmark::State& state) {
  mem::Memory& memory = *fixture().memory;
  const std::string name = "plain";
  for (auto _ : state) {
    auto attachment = memory.attachment(name);
    benchmark::DoNotOptimize(attachment);
  }
}
BENCHMARK(BM_AttachmentHit)->Iterations(1'000'000)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeRecordingReporter reporter;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.time_of("BM_MaintenanceFetchPlain/min_time:2.000") / kPages;
  const double sealed = reporter.time_of("BM_MaintenanceFetchSealed/min_time:2.000") / kPages;
  const double hit = reporter.time_of("BM_AttachmentHit/iterations:1000000");
  const double postgres = orvanta::bench::peer_numbers("mem_fetch_pg_peer.py", 1)[0];
  std::printf("ms per page of %llu     ours plaintext  ours encrypted  postgresql\n",
              static_cast<unsigned long long>(kPage));
  std::printf("                         %8.3f        %8.3f        %8.3f\n", plain, sealed,
              postgres);
  orvanta::bench::print_peer_ratio("plaintext / postgresql   ", plain, postgres, "1.5");
  orvanta::bench::print_peer_ratio("encrypted / plaintext    ", sealed, plain, "4");
  if (hit > 0) std::printf("attachment hit           %.0f ns (target under 1000 ns)\n", hit);
  if (fixture().core) fixture().memory.reset();
  benchmark::Shutdown();
  return 0;
}
