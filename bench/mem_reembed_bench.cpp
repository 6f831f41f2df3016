// Re-embedding 100k atoms, plaintext and encrypted: dimension 384 to 384
// (the same table, vectors rewritten in place) and 384 to 768 (the atoms
// move to the other table), with an embedder that hands out precomputed
// vectors so that no model time is measured. Printed per run: atoms per
// second, the batch commits, and the peak anonymous memory above the level
// before the run, for the full region and for one a tenth its size (memory
// held must not grow with the region). Beside PostgreSQL updating 100k
// float4[] vectors in transactions of 256 rows, and moving them with INSERT
// ... SELECT + DELETE (bench/mem_reembed_pg_peer.py). Targets: plaintext
// same-table conversion within 2x of PostgreSQL's batched UPDATE; encrypted
// resealing at least 10k atoms per second; peak memory bounded by a batch.
//
// ORVANTA_REEMBED_ATOMS sets the region size (default 100000);
// ORVANTA_REEMBED_ONLY=plaintext or =encrypted runs one kind of region.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "heap_peak.h"
#include "core/fault_point.h"
#include "mem/regions/reembed_region.h"
#include "mem_bench_fixture.h"

namespace {

namespace mem = orvanta::mem;
using orvanta::bench::check;
using orvanta::bench::PeakSampler;

std::int64_t region_size() {
  const char* set = std::getenv("ORVANTA_REEMBED_ATOMS");
  return set != nullptr ? std::atoll(set) : 100'000;
}

// Hands out vectors from a pool computed before the run, picked by the
// text's length and last digits; the model's own time is not measured.
class PrecomputedEmbedder final : public mem::Embedder {
 public:
  PrecomputedEmbedder(std::size_t dim, std::string model_id)
      : dim_(dim), model_id_(std::move(model_id)) {
    pool_.resize(1024);
    for (std::size_t v = 0; v < pool_.size(); ++v) {
      pool_[v].resize(dim);
      for (std::size_t i = 0; i < dim; ++i)
        pool_[v][i] = static_cast<float>((v * 31 + i * 17) % 101) / 101.0f + 0.01f;
    }
  }
  std::size_t dim() const override { return dim_; }
  mem::EmbeddingMetric metric() const override { return mem::EmbeddingMetric::Cosine; }
  std::string_view model_id() const override { return model_id_; }
  orvanta::Result<mem::EmbeddingVectors, mem::EmbedError> embed_with_cancel(
      mem::TextList texts, const orvanta::CancelToken*) override {
    mem::EmbeddingVectors out;
    out.reserve(texts.size());
    for (std::string_view text : texts) {
      std::size_t pick = 0;
      for (char c : text.substr(text.size() - 4))
        pick = pick * 10 + static_cast<std::size_t>(c - '0');
      out.push_back(pool_[pick % pool_.size()]);
    }
    return out;
  }

 private:
  std::size_t dim_;
  std::string model_id_;
  std::vector<std::vector<float>> pool_;
};

// One region "r" of `atoms` atoms of dimension 384, plaintext or encrypted.
struct ReembedDatabase : orvanta::bench::MemoryBenchDatabase {
  ReembedDatabase(bool encrypted, std::int64_t atoms) {
    auto embedder = std::make_shared<mem::MockEmbedder>(384, mem::EmbeddingMetric::Cosine);
    check((encrypted ? memory->create_encrypted_region("r", embedder)
                     : memory->create_region("r", embedder))
              .has_value(),
          "region");
    plant("r", 1, atoms, 384);
  }
};

struct RunResult {
  double seconds = 0;
  std::uint64_t atoms = 0;
  int commits = 0;
  long peak_kib = 0;          // the whole call, the ANN index build included
  long vectors_peak_kib = 0;  // up to the switch: the batches alone
  // Seconds into the run at which the text scan began, the first batch
  // committed and the region switched.
  double scan = 0, first_batch = 0, switched = 0;
};

RunResult reembed(mem::Memory& memory, std::size_t dim, const char* model) {
  RunResult run;
  const auto start = std::chrono::steady_clock::now();
  const auto since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto embedder = std::make_shared<PrecomputedEmbedder>(dim, model);
  PeakSampler sampler;
  orvanta::ScopedFaultHook hook([&](std::string_view point) -> std::optional<orvanta::IoError> {
    if (point == "memory.reembed_scan") run.scan = since_start();
    if (point == "memory.reembed_batch" && run.commits++ == 0) run.first_batch = since_start();
    if (point == "memory.reembed_switch") {
      run.switched = since_start();
      run.vectors_peak_kib = sampler.so_far();
    }
    return std::nullopt;
  });
  auto report = memory.reembed_region("r", embedder);
  run.seconds = since_start();
  run.peak_kib = sampler.stop();
  check(report.has_value(), report ? "" : report.error().message());
  run.atoms = report->atoms_migrated;
  return run;
}

// Both conversions of one region: in place, then to the other table.
void run_kind(bool encrypted, std::int64_t atoms, RunResult& same, RunResult& moved) {
  ReembedDatabase db(encrypted, atoms);
  same = reembed(*db.memory, 384, "precomputed-384");
  moved = reembed(*db.memory, 768, "precomputed-768");
}

void print_run(const char* label, const RunResult& run, const RunResult& small) {
  std::printf("%-28s %9.0f atoms/s  %6.2f s  %4d commits\n", label, run.atoms / run.seconds,
              run.seconds, run.commits);
  std::printf(
      "%-28s vectors phase %9.0f atoms/s (text scan at %.2f s, first commit at %.2f s, "
      "switch at %.2f s)\n",
      "", run.atoms / (run.switched - run.scan), run.scan, run.first_batch, run.switched);
  std::printf(
      "%-28s peak memory +%ld KiB in the vectors phase (+%ld KiB at a tenth of the "
      "atoms), +%ld KiB in all (+%ld KiB)\n",
      "", run.vectors_peak_kib, small.vectors_peak_kib, run.peak_kib, small.peak_kib);
}

}  // namespace

int main() {
  const std::int64_t atoms = region_size();
  RunResult plain_same, plain_moved, sealed_same, sealed_moved;
  RunResult small_plain_same, small_plain_moved, small_sealed_same, small_sealed_moved;
  const char* only = std::getenv("ORVANTA_REEMBED_ONLY");  // "plaintext" or "encrypted"
  const bool plain = only == nullptr || std::string_view(only) == "plaintext";
  const bool sealed = only == nullptr || std::string_view(only) == "encrypted";
  if (plain) run_kind(false, atoms / 10, small_plain_same, small_plain_moved);
  if (sealed) run_kind(true, atoms / 10, small_sealed_same, small_sealed_moved);
  if (plain) run_kind(false, atoms, plain_same, plain_moved);
  if (sealed) run_kind(true, atoms, sealed_same, sealed_moved);
  std::printf("re-embedding %lld atoms\n", static_cast<long long>(atoms));
  if (plain) {
    print_run("plaintext 384 -> 384", plain_same, small_plain_same);
    print_run("plaintext 384 -> 768 (move)", plain_moved, small_plain_moved);
  }
  if (sealed) {
    print_run("encrypted 384 -> 384", sealed_same, small_sealed_same);
    print_run("encrypted 384 -> 768 (move)", sealed_moved, small_sealed_moved);
  }
  // PostgreSQL's seconds for the batched UPDATE and the batched move.
  const std::vector<double> pg = orvanta::bench::peer_numbers("mem_reembed_pg_peer.py", 2);
  if (plain && pg[0] > 0) {
    std::printf("postgresql UPDATE, 256 rows a commit   %9.0f rows/s  %6.2f s\n", 100'000 / pg[0],
                pg[0]);
    std::printf("postgresql INSERT SELECT + DELETE      %9.0f rows/s  %6.2f s\n", 100'000 / pg[1],
                pg[1]);
    const double scale = 100'000 / static_cast<double>(atoms);
    std::printf(
        "plaintext same-table / postgresql      %.2fx vectors phase, %.2fx in all (ANN "
        "index persisted) (target at most 2x)\n",
        (plain_same.switched - plain_same.scan) * scale / pg[0],
        plain_same.seconds * scale / pg[0]);
  }
  if (sealed)
    std::printf("encrypted resealing                    %.0f atoms/s (target at least 10000)\n",
                sealed_same.atoms / sealed_same.seconds);
  return 0;
}
