// Persisted ANN segments of sealed regions: the segment image, sealed under
// a fresh segment key handled like an atom key (an atom id of its own, its
// wrapped form in the atom key store), is kept as a chunked page-store tree
// "__annseg_r{region}__{atom table}" with its key binding in three
// memory_meta rows.
//
// Tree contents, every key 4 bytes:
//   00 00 00 00          chunk count n, u32 little-endian, n = ceil(L / 1 MiB)
//   i (1..n) big-endian  bytes (i - 1) MiB up to min(i MiB, L) of the sealed image
//
// Layer: mem. The whole persist runs under the key-lifecycle lock (the
// guard is the proof key slots may be allocated). Stored in this order: key,
// tree (its own page-store write transaction), manifest rows; a crash in
// between leaves an unclaimed key slot or a tree without rows, both removed
// by the start-up reconciliation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/result.h"
#include "crypto/key_wrap.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
struct SegmentManifest;
}

namespace orvanta::mem {

class LifecycleGuard;
class PendingAtomKeys;
struct RegionAttachment;

inline constexpr std::size_t kSegmentChunkBytes = 1048576;
using SegmentDigest = std::array<std::uint8_t, 32>;
// What a stored segment is, as the persist hands it back: the SQL layer's
// manifest of its own persisted segments, so both are reported alike
// (metric_tag in the vector layer's code).
using SegmentManifest = sql::session::SegmentManifest;

// What store_segment_pages stores.
struct SegmentStoreRequest {
  DatabaseCore& core;
  std::int64_t atom_id;  // reserved for the segment key
  const WrappedKey& wrapped_key;  // under the region's atom-wrap key
  PendingAtomKeys& pending;       // capacity 1, carrying the caller's guard
  std::string_view tree;
  std::span<const std::uint8_t> sealed;
  sql::session::Connection& connection;
  const RegionAttachment& attachment;
  const SegmentDigest& segment_b3;
  const SegmentDigest& content_fingerprint;
  std::uint64_t points;
};

// An unsealed segment image as its builder hands it over.
// What encrypted persists on one thread did, for tests (the scope below).
struct SealedPersistTrace {
  std::uint32_t reused = 0;  // cached states persisted in place of a build
};

// While alive, encrypted persists on the calling thread record into `trace`.
class ScopedSealedPersistTrace {
 public:
  explicit ScopedSealedPersistTrace(SealedPersistTrace& trace) noexcept;
  ~ScopedSealedPersistTrace();
  ScopedSealedPersistTrace(const ScopedSealedPersistTrace&) = delete;
  ScopedSealedPersistTrace& operator=(const ScopedSealedPersistTrace&) = delete;

 private:
  SealedPersistTrace* previous_;
};

struct SegmentImage {
  std::span<const std::uint8_t> bytes;
  SegmentDigest content_fingerprint{};
  std::uint64_t points = 0;
};

// The key of chunk `index` (0: the chunk count), big-endian.
std::array<std::uint8_t, 4> segment_chunk_key(std::uint32_t index) noexcept;

// One id from the "next_atom_id" counter in a transaction of its own; the id
// stays used whatever follows.
Result<std::int64_t, MemoryError> reserve_atom_ids(sql::session::Connection& connection);

// Key, then tree, then manifest rows, as the header says. Refuses, before
// writing anything, a tree that an SQL table owns ("sealed segment tree '{}'
// is owned by table '{}'"); a tree of that name left by a crash is dropped
// and written anew.
Result<SegmentManifest, MemoryError> store_segment_pages(const SegmentStoreRequest& request);

// The three binding rows of the region, replaced in one transaction. A
// generation above 2^63 - 1 or a negative id is refused before "BEGIN".
Result<void, MemoryError> write_segment_manifest(sql::session::Connection& connection,
                                                 std::int64_t region_id, std::uint32_t slot,
                                                 std::uint64_t generation, std::int64_t atom_id);

// Drops the region's segment tree (unless an SQL table owns it), then its
// manifest rows; a failed drop leaves the rows.
Result<void, MemoryError> discard_segment(DatabaseCore& core, sql::session::Connection& connection,
                                          std::int64_t region_id, std::string_view tree);

// The whole persist of an encrypted region's image, under the caller's
// guard: reserves the id, seals the image under a fresh key, retires the
// previous segment, stores key, tree and rows, and on failure tombstones the
// new key and removes what was stored ("...; additionally failed to clean
// pending sealed segment: ..." when that fails too).
// Cancellation is tested before the previous segment is retired; nothing
// has changed up to there.
Result<SegmentManifest, MemoryError> persist_sealed_segment(LifecycleGuard& guard,
                                                            sql::session::Connection& connection,
                                                            const RegionAttachment& attachment,
                                                            const SegmentImage& image,
                                                            const CancelTokenRef& cancel = nullptr);

}  // namespace orvanta::mem
