// Commit cost: latency of small write transactions in each sync mode on a
// file-backed database, the same with a long deferred-free list that a live
// reader pins, and throughput of a bulk load of a million rows in one
// transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "common/endian.h"
#include "io/mmap_io.h"
#include "io/posix_file.h"
#include "txn/read_txn.h"
#include "txn/sync_mode.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

constexpr std::array<std::uint8_t, 32> kDek = {1, 2, 3};
constexpr std::array<std::uint8_t, 32> kMacKey = {4, 5, 6};
constexpr std::array<std::uint8_t, 32> kKeyCheck = {7};

// A database file in a fresh temporary directory, removed afterwards.
class BenchDb {
 public:
  explicit BenchDb(SyncMode mode) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/orvanta-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    auto fd = create_data_file(dir_ + "/db");
    if (!fd) return;
    auto io = MmapIo::open(std::move(*fd));
    if (!io) return;
    auto m = TxnManager::create(std::move(*io), kDek, kMacKey, 1, 1, kKeyCheck, 2048, mode);
    if (m) manager_ = std::move(*m);
  }
  ~BenchDb() {
    manager_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TxnManager* manager() { return manager_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<TxnManager> manager_;
};

std::array<std::uint8_t, 8> row_key(std::uint64_t i) {
  std::array<std::uint8_t, 8> k{};
  store_u64_be(k.data(), i);
  return k;
}

// One transaction inserting state.range(1) rows of 64 bytes, committed.
void BM_SmallCommit(benchmark::State& state) {
  BenchDb db(static_cast<SyncMode>(state.range(0)));
  if (db.manager() == nullptr) return state.SkipWithError("cannot create the database");
  {
    auto w = std::move(*db.manager()->begin_write());
    (void)w->create_table("t");
    (void)WriteTxn::commit(std::move(w));
  }
  const std::array<std::uint8_t, 64> value{};
  std::uint64_t next = 0;
  for (auto _ : state) {
    auto w = std::move(*db.manager()->begin_write());
    for (std::int64_t i = 0; i < state.range(1); ++i) {
      const auto k = row_key(next++);
      if (!w->table_insert("t", k, value)) return state.SkipWithError("insert failed");
    }
    if (!WriteTxn::commit(std::move(w))) return state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "full" : state.range(0) == 1 ? "normal" : "off");
}
BENCHMARK(BM_SmallCommit)
    ->ArgNames({"sync_mode", "rows"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({2, 10})
    ->Unit(benchmark::kMicrosecond);

// One-row commits while a read transaction pins an old snapshot, so that the
// deferred-free list holds about 5400 entries (nine chain pages)
// that no commit may hand out: each commit replaces the head chain page only,
// not the whole chain.
void BM_SmallCommitWithLongFreeList(benchmark::State& state) {
  BenchDb db(SyncMode::Off);  // no sync: the cost of the list itself shows
  if (db.manager() == nullptr) return state.SkipWithError("cannot create the database");
  constexpr std::uint64_t kRows = 20000;
  const std::array<std::uint8_t, 200> value{};
  for (int pass = 0; pass < 5; ++pass) {
    auto w = std::move(*db.manager()->begin_write());
    if (pass == 0) (void)w->create_table("t");
    for (std::uint64_t i = 0; i < kRows; ++i) {
      if (!w->table_insert("t", row_key(i), value)) return state.SkipWithError("insert failed");
    }
    if (!WriteTxn::commit(std::move(w))) return state.SkipWithError("commit failed");
  }
  auto reader = db.manager()->begin_read();
  for (int pass = 0; pass < 10; ++pass) {
    auto w = std::move(*db.manager()->begin_write());
    for (std::uint64_t i = 0; i < kRows; ++i) {
      if (!w->table_insert("t", row_key(i), value)) return state.SkipWithError("insert failed");
    }
    if (!WriteTxn::commit(std::move(w))) return state.SkipWithError("commit failed");
  }
  std::uint64_t next = 0;
  for (auto _ : state) {
    auto w = std::move(*db.manager()->begin_write());
    if (!w->table_insert("t", row_key(next++ % kRows), value)) {
      return state.SkipWithError("insert failed");
    }
    if (!WriteTxn::commit(std::move(w))) return state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallCommitWithLongFreeList)->Unit(benchmark::kMicrosecond);

// A million rows (8-byte keys in ascending order, 32-byte values) in one
// write transaction, including its commit. Argument 0: the spills and the
// commit finish their pages (digests, checksums, seals) on the calling
// thread; 1: on several threads, as by default.
void BM_BulkLoadMillionRows(benchmark::State& state) {
  constexpr std::uint64_t kRows = 1000000;
  const std::array<std::uint8_t, 32> value{};
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<BenchDb>(SyncMode::Normal);
    if (db->manager() == nullptr) return state.SkipWithError("cannot create the database");
    if (state.range(0) == 0) {
      db->manager()->set_parallel_finish_pages(std::numeric_limits<std::size_t>::max());
    }
    state.ResumeTiming();
    auto w = std::move(*db->manager()->begin_write());
    (void)w->create_table("bulk");
    for (std::uint64_t i = 0; i < kRows; ++i) {
      if (!w->table_insert("bulk", row_key(i), value)) return state.SkipWithError("insert failed");
    }
    if (!WriteTxn::commit(std::move(w))) return state.SkipWithError("commit failed");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_BulkLoadMillionRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvanta
