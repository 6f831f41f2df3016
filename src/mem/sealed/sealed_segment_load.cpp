/*
 * Turns a persisted sealed segment back into a searchable cache state. Control runs from the key
 * slot check through reading, decrypting and decoding the chunks to a scan of the region's rows,
 * which both refills the vectors and recomputes the content fingerprint; the index is assembled
 * only if the two agree. What speaks against the segment ends as a refusal, while cancellation,
 * lack of memory and bad rows end as errors. The table state is compared once more at the end, so
 * the steps before it may assume the rows stood still.
 */
#include "mem/sealed/sealed_segment_load.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "common/internal_error.h"
#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/fault_point.h"
#include "core/key_slot_format.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/embedding_metric.h"
#include "mem/engine.h"
#include "mem/recall/read_limits.h"
#include "mem/sealed/sealed_body.h"
#include "mem/sealed/sealed_fingerprint.h"
#include "mem/sealed/sealed_rows.h"
#include "mem/sealed/sealed_window.h"
#include "mem/sealed/sealed_segments.h"
#include "mem/sealed/segment_binding.h"
#include "mem/sealed/segment_plaintext.h"
#include "txn/read_txn.h"

namespace orvanta::mem {
namespace {

// The count is read from the tree before anything is authenticated, so this bounds the loop a
// damaged count could start: 65536 is accepted, 65537 refused.
constexpr std::uint32_t kMaxChunks = 65536;

// A refusal, unless the token is tripped: then the interrupted error.
Result<SegmentLoad, MemoryError> refuse_segment(const CancelTokenRef& cancel, std::string text) {
  // Tested first because the caller answers a refusal by retiring the segment: a step that failed
  // only through cancellation must not cost a usable one.
  if (cancel_requested(cancel)) return std::unexpected(interrupted_error());
  SegmentLoad load;
  load.refusal = std::move(text);
  return load;
}

std::string_view slot_state_name(SlotState state) {
  switch (state) {
    case SlotState::Live: return "Live";
    case SlotState::Tombstone: return "Tombstone";
    // Free leaves the switch and is reported as "Empty", as is a value outside the enumeration.
    case SlotState::Free: break;
  }
  return "Empty";
}

// The stored (sealed) segment: its chunks concatenated, read in one
// snapshot; a refusal text when the table does not hold a plausible one.
struct StoredSegment {
  WipingVector<std::uint8_t> bytes;
  std::optional<std::string> refusal;
};

// Key 0 holds the chunk count and keys 1 to count hold the data. A refusal returns at once, and
// whatever `bytes` then holds is not to be used. Chunk lengths are not compared here; a wrong
// length shows up when the joined bytes are decrypted.
Result<StoredSegment, MemoryError> read_stored_segment(DatabaseCore& core, std::string_view tree,
                                                       const CancelTokenRef& cancel) {
  StoredSegment stored;
  std::unique_ptr<ReadTxn> txn = core.begin_read();
  auto handle = txn->open_table(tree);
  if (!handle) {
    stored.refusal = "chunk count row missing";
    return stored;
  }
  const std::array<std::uint8_t, 4> count_key = segment_chunk_key(0);
  auto count_row = txn->get(handle->root, count_key);
  if (!count_row || !*count_row) {
    stored.refusal = "chunk count row missing";
    return stored;
  }
  const std::span<const std::uint8_t> count_bytes = (*count_row)->span();
  if (count_bytes.size() != 4) {
    stored.refusal = "chunk count malformed";
    return stored;
  }
  // The count is little-endian, as write_segment_tree stores it: bytes 2, 1, 0, 0 give 2 + 256 =
  // 258. The chunk keys use the opposite byte order.
  const std::uint32_t count = static_cast<std::uint32_t>(count_bytes[0]) |
                              static_cast<std::uint32_t>(count_bytes[1]) << 8 |
                              static_cast<std::uint32_t>(count_bytes[2]) << 16 |
                              static_cast<std::uint32_t>(count_bytes[3]) << 24;
  if (count == 0 || count > kMaxChunks) {
    stored.refusal = "chunk count implausible";
    return stored;
  }
  for (std::uint32_t index = 1; index <= count; ++index) {
    ORV_CHECK(check_cancel(cancel));
    const std::array<std::uint8_t, 4> key = segment_chunk_key(index);
    auto chunk = txn->get(handle->root, key);
    if (!chunk || !*chunk) {
      stored.refusal = "chunk missing";
      return stored;
    }
    const std::span<const std::uint8_t> bytes = (*chunk)->span();
    stored.bytes.insert(stored.bytes.end(), bytes.begin(), bytes.end());
  }
  ORV_CHECK(check_cancel(cancel));
  return stored;
}

// What the rehydration scan builds for the new state.
struct Rehydration {
  std::unordered_map<std::uint64_t, std::size_t> positions;  // segment id -> position
  WipingVector<float> block;                                  // n x dim, zero-filled
  // Rows put in place so far; it must reach the segment's n before the block may be used.
  std::uint64_t filled = 0;
  // Set when a live row has no position in the segment, which means the segment does not cover the
  // region.
  bool unknown = false;
  // Ids of all-zero vectors, collected only under the cosine metric, which is undefined for them.
  std::unordered_set<std::int64_t> zero_vectors;
  std::unordered_map<std::int64_t, SealedAtomMeta> metadata;
};

// The visitor of one key-live row: its vector put in place, its metadata
// kept; a row the segment does not know stops the visits.
Result<bool, MemoryError> rehydrate_row_vector(Rehydration& into,
                                               const RegionAttachment& attachment,
                                               KeyUnwrapper& unwrapper,
                                               const SealedRowColumns& row,
                                               const AtomKeyEntry& key) {
  const auto position = into.positions.find(static_cast<std::uint64_t>(row.id));
  // The sign is tested as well as the lookup, because the cast turns -1 into 2^64 - 1, which could
  // match an id held by the segment.
  if (row.id < 0 || position == into.positions.end()) {
    into.unknown = true;
    return false;
  }
  OpenedSealedRow opened = ORV_TRY(open_sealed_row(unwrapper, key.wrapped_key, row.id, row.sealed));
  const std::size_t dim = attachment.embedding_dim;
  // A wrong length or a non-finite component is an error and not a refusal: the fault lies in the
  // stored row, and a rebuild would read that same row.
  if (opened.vector.size() != dim)
    return std::unexpected(MemoryError::DimensionMismatch{"sealed ANN", attachment.embedding_dim,
                                                          opened.vector.size()});
  for (std::size_t i = 0; i < dim; ++i)
    if (!std::isfinite(opened.vector[i]))
      return std::unexpected(invalid(fmt::format(
          "{} embedding for region '{}' has a non-finite component at index {}", "stored",
          "sealed ANN", i)));
  if (attachment.metric == EmbeddingMetric::Cosine && all_zero_vector(opened.vector))
    into.zero_vectors.insert(row.id);
  // Rows arrive in scan order, but the graph addresses vectors by position, so each goes to its
  // own slot: position 3 at dimension 4 fills elements 12 to 15.
  std::copy(opened.vector.begin(), opened.vector.end(),
            into.block.begin() + static_cast<std::ptrdiff_t>(position->second * dim));
  ++into.filled;
  into.metadata.try_emplace(row.id, sealed_atom_meta(row, key.ref, opened.content));
  return true;
}

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

Result<SegmentLoad, MemoryError> load_sealed_segment(const SealedWindowRequest& request,
                                                     const SegmentKeyBinding& binding,
                                                     const AtomTableState& table) {
  // Filling the cell is no part of the request's answer (see
  // UnchargedReadsScope): an answer from the loaded state is charged as one
  // from a state built earlier.
  const UnchargedReadsScope uncharged;
  const RegionAttachment& attachment = request.attachment;
  const CancelTokenRef& cancel = request.cancel;
  DatabaseCore& core = request.memory.core();

  const std::uint32_t slots[] = {binding.slot};
  auto records = core.read_atom_slots(slots);
  if (!records)
    return refuse_segment(cancel, fmt::format("slot read: {}", records.error().message()));
  if (records->empty()) unreachable("one requested atom slot returns one record");
  const KeySlotRecord& record = records->back();
  const auto segment_id = static_cast<std::uint64_t>(binding.segment_id);
  // A live slot alone proves little, since it may hold a key stored later for something else.
  // Owner and generation must also match the binding before the wrapped key is used.
  if (record.state != SlotState::Live || record.owner != segment_id ||
      record.generation != binding.generation)
    return refuse_segment(
        cancel, fmt::format("slot mismatch: state={} owner={} (want {}) gen={} (want {})",
                            slot_state_name(record.state), record.owner, binding.segment_id,
                            record.generation, binding.generation));

  StoredSegment stored = ORV_TRY(read_stored_segment(
      core, annseg_tree_name(attachment.region_id, attachment.atom_table), cancel));
  if (stored.refusal) return refuse_segment(cancel, std::move(*stored.refusal));
  if (Result<void, IoError> step = fault_point("sealed_segment_load.chunks_read"); !step)
    return std::unexpected(MemoryError(StorageError(std::move(step).error())));

  // The nested scopes end the life of the content keys as soon as the segment is opened. The
  // plaintext has to outlast them, and sits in an optional so that it can be released right after
  // decoding.
  std::optional<SecretBuffer> plaintext;
  {
    std::optional<KeyMaterial64> keys;
    {
      auto segment_key = unwrap_key(attachment.atom_wrap_key->span(), record.wrapped_key);
      if (!segment_key) return refuse_segment(cancel, "segment key unwrap failed");
      keys.emplace(region_content_keys(segment_key->span()));
    }  // the segment key is wiped here
    // The id must be the one persist_sealed_segment passed to seal_content, which is the atom id
    // recorded in the binding.
    auto opened = open_content(*keys, segment_id, stored.bytes);
    if (!opened) {
      std::fprintf(stderr,
                   "orvanta-mem: sealed ANN segment for region %lld failed authenticated "
                   "decryption (corrupt); rebuilding from scan\n",
                   static_cast<long long>(attachment.region_id));
      return refuse_segment(cancel, "authenticated decryption failed");
    }
    plaintext.emplace(std::move(*opened));
  }

  ORV_CHECK(check_cancel(cancel));
  auto decoded = decode_segment_plaintext(plaintext->span(), cancel);
  // Releases the plaintext before the long row scan, so what is used from `decoded` below must own
  // its data.
  plaintext.reset();
  if (!decoded) {
    using Kind = vector::SegmentError::Kind;
    // Cancellation and failed allocation say nothing about the segment, so they are passed on as
    // errors; other decode failures refuse it.
    const vector::SegmentError& error = decoded.error();
    if (error.kind == Kind::Cancelled || error.kind == Kind::AllocationFailed ||
        error.kind == Kind::OutOfMemory)
      return std::unexpected(segment_error(error));
    return refuse_segment(cancel, fmt::format("inner segment decode failed: {}", error.display()));
  }
  if (!*decoded) return refuse_segment(cancel, "inner parse/decode failed");
  SegmentPlaintext& image = **decoded;
  // Graph and codes are only meaningful under the configuration they were built with, so a changed
  // one forces a rebuild even if the rows are the same.
  if (image.config_fingerprint != segment_config_fingerprint(ann_metric_of(attachment.metric)))
    return refuse_segment(cancel, "palix config changed since the segment was built");

  // The segment's own copy of the vectors is never used.
  WipingVector<float>().swap(image.parts.vectors);
  const std::uint64_t n = image.parts.n;
  Rehydration into;
  into.positions = vector::row_position_map(image.parts.row_ids);
  // Sized in full before the scan, because rows are copied to their positions and not appended.
  into.block.assign(static_cast<std::size_t>(n) * attachment.embedding_dim, 0.0f);
  KeyUnwrapper unwrapper(attachment.atom_wrap_key->span());
  // What the scan's key reads are made in (see KeyReadStamp).
  const std::uint64_t key_lifecycle = core.key_lifecycle();
  // Counter and file identity are both taken before the first key read; taken later, they would
  // miss a change during the scan.
  const FileIdentity key_store = file_identity(core.atom_store().path());
  const SealedFingerprint scanned = ORV_TRY(fingerprint_sealed_rows(
      request.connection, core, attachment, cancel,
      [&](const SealedRowColumns& row, const AtomKeyEntry& key) {
        return rehydrate_row_vector(into, attachment, unwrapper, row, key);
      }));
  const bool fp_match = scanned.digest == image.content_fingerprint;
  // Each test catches a different drift: a live row the segment lacks, changed row content, and a
  // segment row that was not visited. With n = 1000 and one of those rows no longer live, filled
  // stops at 999 and the segment is refused.
  if (into.unknown || !fp_match || into.filled != n)
    return refuse_segment(cancel, fmt::format("stale: unknown={} fp_match={} filled={}/{}",
                                             yes_no(into.unknown), yes_no(fp_match), into.filled,
                                             n));

  std::uint64_t progress = 0;
  // Taken over the sealed bytes, not the plaintext, just as persist_sealed_segment computes
  // segment_b3.
  auto digest = vector::blake3_hash_cancellable(stored.bytes, cancel, progress);
  if (!digest) return std::unexpected(segment_error(digest.error()));
  if (into.filled != n || into.block.size() != n * attachment.embedding_dim)
    return refuse_segment(cancel, "sealed ANN vector rehydration shape changed");
  auto index = vector::AnnIndex::assemble_with_vectors(
      std::move(image.parts), std::move(into.block), static_cast<std::size_t>(into.filled));
  if (!index) return refuse_segment(cancel, fmt::format("into_index: {}", index.error().display()));

  ORV_CHECK(check_cancel(cancel));
  // Reading the state again after the scan shows whether a write slipped in. Without this, the
  // cache could be labelled with `table` while holding rows of a later state.
  const AtomTableState after = ORV_TRY(atom_table_state(core, attachment.atom_table));
  if (!(after == table))
    return refuse_segment(cancel, "atom table changed while the sealed segment was loaded");

  auto state = std::make_unique<SealedAnnCache>(std::move(*index));
  state->source.loaded = *digest;
  state->content_fingerprint = scanned.digest;
  state->kind_codes = std::move(image.kind_codes);
  state->metadata = std::move(into.metadata);
  state->zero_vectors = std::move(into.zero_vectors);
  state->table_state = table;
  // Has to come before key_live is filled, which takes its length from state->words.
  count_sealed_words(*state);
  // Every atom of the state had its key read live by the scan: while the
  // stamp of those reads holds, recalls need not read the keys again (no
  // erasure ran meanwhile, the counter being odd during one, and the store
  // file is the one read).
  if (key_lifecycle % 2 == 0 && core.key_lifecycle() == key_lifecycle &&
      file_identity(core.atom_store().path()) == key_store) {
    // With a counter of 6 before the scan and 6 now the stamp is set; 7 before, or 8 now, leaves
    // it unset. The load succeeds either way, only without this shortcut.
    state->key_live.stamp = KeyReadStamp{table, key_lifecycle, key_store};
    state->key_live.live.assign(state->words.size(), 1);
  }
  SegmentLoad load;
  load.state = std::move(state);
  return load;
}

}  // namespace orvanta::mem
