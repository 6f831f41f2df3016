#include "txn/page_finish.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "buffer/page_map.h"
#include "common/internal_error.h"
#include "common/never_destroyed.h"
#include "common/pool_handoff.h"
#include "crypto/page_cipher.h"
#include "crypto/random.h"
#include "page/leaf_node.h"
#include "txn/merkle_digest.h"
#include "txn/seal_buffer.h"

namespace orvanta {
namespace {

// Pages per task: a leaf's digest or a page's seal takes microseconds, so a
// few pages a task keep the hand-offs cheap and the cores evenly loaded.
constexpr std::size_t kDigestGrain = 8;
constexpr std::size_t kScanGrain = 32;  // a checksum, or a look at each cell
constexpr std::size_t kSealGrain = 4;
// Pages per write call. One thread seals and writes one call's pages at a
// time; several threads seal two calls' worth into one half of the buffer
// while the other half is written (2 MiB of buffer in all).
constexpr std::size_t kSerialBatch = 64;
constexpr std::size_t kParallelBatch = 2 * kSerialBatch;

// Calls `f(i)` for every i below `count`, on several threads when `parallel`.
template <class F>
void for_each_index(std::size_t count, std::size_t grain, bool parallel, const F& f) {
  if (!parallel) {
    for (std::size_t i = 0; i < count; ++i) f(i);
    return;
  }
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                    handoff.hand([&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) f(i);
                    }));
  handoff.joined();
}

// The digest of `leaf` when it needs nothing outside its own body, else none.
// An overflow cell's payload digest may have to come from the digest memo,
// the page cache or the file, which only the calling thread may touch: here
// no head page is seen and the source declines, so such a leaf gives none.
// So does a leaf whose cells do not read: its error (returned or thrown) is
// the caller's to raise, in its own order.
std::optional<MerkleHash> self_contained_digest(const Page& leaf) {
  static const NeverDestroyed<PageMap> no_heads;
  static const NeverDestroyed<DigestSource> decline([](PageId) -> Result<MerkleHash, StorageError> {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  });
  try {
    auto digest = leaf_digest(leaf, 0, leaf.cell_count(), {*no_heads, *decline});
    if (digest) return *digest;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

bool finish_in_parallel(std::size_t pages, std::size_t from) {
  return pages >= from && tbb::this_task_arena::max_concurrency() > 1;
}

LeafDigests LeafDigests::compute(const PageMap& pages, std::span<const PageId> ids) {
  LeafDigests out;
  out.ids_.assign(ids.begin(), ids.end());
  out.digests_.resize(ids.size());
  out.known_.assign(ids.size(), 0);
  for_each_index(ids.size(), kDigestGrain, true, [&](std::size_t i) {
    const Page* page = pages.get(ids[i]);
    if (page == nullptr || page->page_type() != PageType::Leaf) return;
    if (const auto digest = self_contained_digest(*page)) {
      out.digests_[i] = *digest;
      out.known_[i] = 1;
    }
  });
  return out;
}

const MerkleHash* LeafDigests::find(PageId id) const noexcept {
  const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return nullptr;
  const auto i = static_cast<std::size_t>(it - ids_.begin());
  return known_[i] != 0 ? &digests_[i] : nullptr;
}

std::vector<std::uint8_t> leaves_for_caller(std::span<Page* const> bodies, bool parallel) {
  std::vector<std::uint8_t> own(bodies.size(), 0);
  for_each_index(bodies.size(), kScanGrain, parallel, [&](std::size_t i) {
    const Page& page = *bodies[i];
    if (page.page_type() != PageType::Leaf) return;
    try {
      for (std::size_t c = 0; c < page.cell_count(); ++c) {
        if (leaf_node::cell_at(page, c).value_type == ValueType::Overflow) {
          own[i] = 1;
          return;
        }
      }
    } catch (const std::exception&) {
      own[i] = 1;
    }
  });
  return own;
}

MerkleHash inline_leaf_digest(const Page& leaf) {
  const std::optional<MerkleHash> digest = self_contained_digest(leaf);
  if (!digest) unreachable(fmt::format("leaf {} failed to hash on its own", leaf.page_id()));
  return *digest;
}

void stamp_checksums(std::span<Page* const> bodies, bool parallel) {
  for_each_index(bodies.size(), kScanGrain, parallel, [&](std::size_t i) {
    bodies[i]->set_checksum(bodies[i]->compute_checksum());
  });
}

Result<void, StorageError> seal_and_write(const PageCipher& cipher, std::span<const PageId> ids,
                                          std::span<Page* const> bodies, bool parallel,
                                          const PagePrepare& prepare,
                                          const SealedBatchWriter& write) {
  if (ids.empty()) return {};
  auto finish = [&](std::size_t i) {
    if (prepare) prepare(i);
    bodies[i]->set_checksum(bodies[i]->compute_checksum());
  };
  // Two sizes of buffer only, the largest either road uses, so that pooled
  // buffers fit every later commit.
  SealBuffer scratch((parallel ? 2 * kParallelBatch : kSerialBatch) * page_slot::kSize);
  if (!parallel) {
    const std::size_t batch = std::min(ids.size(), kSerialBatch);
    std::vector<PageBodyView> views;
    views.reserve(batch);
    for (std::size_t from = 0; from < ids.size(); from += kSerialBatch) {
      const std::size_t count = std::min(kSerialBatch, ids.size() - from);
      views.clear();
      for (std::size_t i = 0; i < count; ++i) {
        finish(from + i);
        views.emplace_back(bodies[from + i]->bytes());
      }
      const std::span<std::uint8_t> slots = scratch.bytes().first(count * page_slot::kSize);
      cipher.encrypt_batch(ids.subspan(from, count), views, slots);
      ORV_CHECK(write(ids.subspan(from, count), slots));
    }
    return {};
  }

  const std::size_t batch = std::min(ids.size(), kParallelBatch);
  const std::size_t halves = ids.size() > batch ? 2 : 1;
  std::vector<PageBodyView> views;
  views.reserve(ids.size());
  for (Page* body : bodies) views.emplace_back(std::as_const(*body).bytes());
  std::vector<std::uint8_t> ivs(batch * page_slot::kIvSize);
  auto half = [&](std::size_t k) {
    return scratch.bytes().subspan((k % halves) * batch * page_slot::kSize,
                                   batch * page_slot::kSize);
  };
  // Finishes and seals batch `k` into its half under ivs drawn before the
  // call.
  auto seal = [&](std::size_t k) {
    const std::size_t from = k * batch;
    const std::size_t count = std::min(batch, ids.size() - from);
    const std::span<std::uint8_t> out = half(k);
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kSealGrain),
                      handoff.hand([&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) finish(from + i);
                        cipher.encrypt_batch_with_ivs(
                            ids.subspan(from + r.begin(), r.size()),
                            std::span<const PageBodyView>(views).subspan(from + r.begin(), r.size()),
                            std::span<const std::uint8_t>(ivs).subspan(r.begin() * page_slot::kIvSize,
                                                                       r.size() * page_slot::kIvSize),
                            out.subspan(r.begin() * page_slot::kSize, r.size() * page_slot::kSize));
                      }));
    handoff.joined();
  };
  auto draw_ivs = [&](std::size_t k) {
    const std::size_t count = std::min(batch, ids.size() - k * batch);
    fill_random(std::span<std::uint8_t>(ivs.data(), count * page_slot::kIvSize));
  };
  const std::size_t batches = (ids.size() + batch - 1) / batch;
  draw_ivs(0);
  seal(0);
  for (std::size_t k = 0; k < batches; ++k) {
    const std::size_t from = k * batch;
    const std::size_t count = std::min(batch, ids.size() - from);
    tbb::task_group next;
    const bool more = k + 1 < batches;
    PoolHandoff handoff;
    if (more) {
      draw_ivs(k + 1);
      next.run(handoff.hand([&seal, k] {
        seal(k + 1);
      }));
    }
    Result<void, StorageError> written;
    for (std::size_t done = 0; done < count && written; done += kSerialBatch) {
      const std::size_t n = std::min(kSerialBatch, count - done);
      written = write(ids.subspan(from + done, n),
                      half(k).subspan(done * page_slot::kSize, n * page_slot::kSize));
    }
    if (more) {
      next.wait();
      handoff.joined();
    }
    if (!written) return written;
  }
  return {};
}

}  // namespace orvanta
