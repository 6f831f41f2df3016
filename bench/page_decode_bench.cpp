// Cost of the checked decode that the page loader runs on every page read from
// the file, on a leaf page filled to the last byte with small cells.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "common/endian.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "page/page_decode.h"

namespace {

using orvanta::Page;

// Keys are 8-byte big-endian counters, values 16 bytes: 31-byte cells, 33 with
// their slots, so 245 fit. `order` is the insertion order of the keys.
Page full_leaf(const std::vector<std::uint64_t>& order) {
  Page page = Page::create(1, orvanta::PageType::Leaf, 1);
  std::uint8_t key[8];
  const std::uint8_t value[16] = {};
  for (const std::uint64_t k : order) {
    orvanta::store_u64_be(key, k);
    if (!orvanta::leaf_node::insert(page, key, orvanta::ValueType::Inline, value)) break;
  }
  return page;
}

std::vector<std::uint64_t> ascending_keys() {
  std::vector<std::uint64_t> keys(300);
  std::iota(keys.begin(), keys.end(), 0);
  return keys;
}

void run(benchmark::State& state, const Page& page) {
  if (!orvanta::page::decode_checked(page, 1).has_value()) {
    state.SkipWithError("benchmark page does not decode");
    return;
  }
  for (auto _ : state) {
    auto result = orvanta::page::decode_checked(page, 1);
    benchmark::DoNotOptimize(result);
  }
  state.counters["cells"] = page.cell_count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(orvanta::kPageBodySize));
}

// Cells appended in key order: monotone offsets, no sort in the overlap check.
void BM_DecodeCheckedFullLeaf(benchmark::State& state) { run(state, full_leaf(ascending_keys())); }
BENCHMARK(BM_DecodeCheckedFullLeaf);

// Cells inserted in random key order: offsets out of order, the overlap check sorts.
void BM_DecodeCheckedFullLeafShuffled(benchmark::State& state) {
  std::vector<std::uint64_t> keys = ascending_keys();
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  run(state, full_leaf(keys));
}
BENCHMARK(BM_DecodeCheckedFullLeafShuffled);

}  // namespace
