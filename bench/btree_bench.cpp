// B+tree costs inside one write transaction: a million sequential or random
// inserts, and a million point lookups. The per-key cost is reported as
// "per_key" (seconds per key; Google Benchmark prints it scaled, e.g. "310ns").
//
// Keys are 8-byte big-endian integers, values 16 bytes, on an in-memory
// database; nothing is committed, so this measures the tree algorithms, the
// page map and copy-on-write, not encryption or I/O.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "common/endian.h"
#include "io/memory_io.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

constexpr std::size_t kKeys = 1'000'000;
constexpr std::array<std::uint8_t, 32> kKey{1};
constexpr std::array<std::uint8_t, 32> kCheck{};

std::unique_ptr<TxnManager> new_database() {
  return TxnManager::create(std::make_unique<MemoryIo>(), kKey, kKey, 1, 1, kCheck, 256,
                            SyncMode::Off)
      .value();
}

std::vector<std::uint64_t> key_order(bool random) {
  std::vector<std::uint64_t> keys(kKeys);
  std::iota(keys.begin(), keys.end(), 0);
  if (random) std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
  return keys;
}

void insert_all(WriteTxn& txn, const std::vector<std::uint64_t>& keys) {
  std::array<std::uint8_t, 8> key{};
  std::array<std::uint8_t, 16> value{};
  for (std::uint64_t k : keys) {
    store_u64_be(key.data(), k);
    store_u64_le(value.data(), k);
    if (!txn.table_insert("t", key, value).has_value()) std::abort();
  }
}

void per_key(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
  state.counters["per_key"] = benchmark::Counter(
      static_cast<double>(kKeys),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Insert(benchmark::State& state, bool random) {
  const std::vector<std::uint64_t> keys = key_order(random);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = new_database();
    auto txn = std::move(db->begin_write().value());
    if (!txn->create_table("t").has_value()) std::abort();
    state.ResumeTiming();
    insert_all(*txn, keys);
    state.PauseTiming();
    txn.reset();
    db.reset();
    state.ResumeTiming();
  }
  per_key(state);
}

void BM_SequentialInsert(benchmark::State& state) { BM_Insert(state, false); }
void BM_RandomInsert(benchmark::State& state) { BM_Insert(state, true); }

void BM_PointLookup(benchmark::State& state) {
  auto db = new_database();
  auto txn = std::move(db->begin_write().value());
  if (!txn->create_table("t").has_value()) std::abort();
  insert_all(*txn, key_order(false));
  const std::vector<std::uint64_t> probes = key_order(state.range(0) != 0);
  std::array<std::uint8_t, 8> key{};
  for (auto _ : state) {
    for (std::uint64_t k : probes) {
      store_u64_be(key.data(), k);
      auto v = txn->table_get("t", key);
      if (!v.has_value() || !v->has_value()) std::abort();
      benchmark::DoNotOptimize(v);
    }
  }
  per_key(state);
}

BENCHMARK(BM_SequentialInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RandomInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
// Argument 0: keys probed in order; 1: in random order.
BENCHMARK(BM_PointLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvanta
