// What one side of a full table diff pays: the digest of every page of a
// 100k-row table, reached from the root level by level, and the records of
// every leaf, read through one sync snapshot. Reports pages per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_database.h"
#include "core/database_core.h"
#include "sync/page_digest.h"
#include "sync/sync_tree.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

constexpr int kRows = 100'000;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::shared_ptr<DatabaseCore> filled_database() {
  auto core = bench::memory_database(4096);
  auto w = core->begin_write();
  if (!w || !(*w)->create_table("t")) std::abort();
  for (int i = 0; i < kRows; ++i) {
    std::string key = std::to_string(1'000'000 + i);
    std::string value(100, static_cast<char>('a' + i % 26));
    if (!(*w)->table_insert("t", as_bytes(key), as_bytes(value))) std::abort();
  }
  if (!WriteTxn::commit(std::move(*w))) std::abort();
  return core;
}

void BM_DigestAndListEveryPage(benchmark::State& state) {
  const auto core = filled_database();
  std::uint64_t pages = 0;
  for (auto _ : state) {
    auto list = sync::list_sync_tables(core->txn_manager());
    if (!list) std::abort();
    sync::SyncTree& tree = *list->tables.at(0).tree;
    std::vector<PageId> level{tree.root_page()};
    std::size_t records = 0;
    while (!level.empty()) {
      std::vector<PageId> next;
      for (const PageId id : level) {
        auto digest = sync::page_digest(tree, id);
        if (!digest) std::abort();
        ++pages;
        if (digest->page_type == 2) {
          auto entries = sync::leaf_entries(tree, id);
          if (!entries) std::abort();
          records += entries->size();
        }
        next.insert(next.end(), digest->children.begin(), digest->children.end());
      }
      level = std::move(next);
    }
    if (records != kRows) std::abort();
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DigestAndListEveryPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta
