// The semantic window of an encrypted region. Its atoms' vectors exist only
// inside their sealed bodies, so the region's registry entry keeps, in its
// cache cell, an ANN index over the decrypted vectors (SealedAnnCache) with
// what a candidate needs besides its distance. A cached state serves a recall
// while it is fresh: built for the current memory write generation and the
// atom table's current tree state, and at most 2048 ids (and at most a
// quarter of its points) behind the region's largest atom id; the atoms
// newer than the index are read and ranked exactly. A state that is not
// fresh is loaded from the region's persisted segment; failing that, the
// recall is answered from the exact ranking of every opened atom while a
// new state is built beside it (Memory::background_builds, one per region),
// to be installed when done if its ticket (AnnBuildTicket) is still good.
//
// Layer: mem. Searches and the freshness test run under the cell's read
// lock; loading and installing a state under its write lock. A background
// build opens the rows a chunk at a time under the key-lifecycle lock, never
// under the cell's lock. Callers hold the key-lifecycle lock throughout (no
// key is erased while atoms are opened). Decrypted kinds, texts, payloads
// and vectors are wiped when released.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/atoms/atom_keys.h"
#include "mem/lifecycle/live_count_memo.h"
#include "mem/memory_error.h"
#include "mem/recall/fusion.h"
#include "mem/recall/kept_words.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/attachment_registry.h"
#include "sql/json/json_value.h"
#include "vector/ann_index.h"

namespace orvanta::sql::session {
class Connection;
struct AnnCacheStatus;
}

namespace orvanta::mem {

class LifecycleGuard;
class Memory;

// What a candidate of an indexed atom needs besides its distance.
struct SealedAtomMeta {
  std::optional<std::int64_t> expires_at;
  std::string kind;
  std::string text;
  sql::JsonValue payload;
  std::uint64_t byte_cost = 0;  // kind + text bytes + the payload's JSON size, saturating
  std::int64_t created_at = 0;
  float importance = 0;
  float confidence = 0;
  bool immutable = false;
  // The key the row named when the state was made. While the table state is
  // the cached one the row is unchanged, so its key liveness is a read of
  // this slot alone.
  std::uint32_t key_slot = 0;
  std::uint64_t key_gen = 0;
  // Where the state's KeptWords counted `text`; none until counted.
  std::uint32_t word_slot = UINT32_MAX;

  SealedAtomMeta() = default;
  SealedAtomMeta(SealedAtomMeta&&) noexcept = default;
  SealedAtomMeta& operator=(SealedAtomMeta&&) = delete;
  SealedAtomMeta(const SealedAtomMeta&) = delete;
  ~SealedAtomMeta();
};

struct SealedRowColumns;
struct UnsealedContent;

// The metadata of one opened row: the plain columns and its key copied, the
// text and payload taken out of `content`.
SealedAtomMeta sealed_atom_meta(const SealedRowColumns& row, const AtomKeyRef& key,
                                UnsealedContent& content);

// Whether every component is zero (NaN counts as non-zero): such a vector
// has no cosine distance.
bool all_zero_vector(std::span<const float> v);

struct SealedRow;
// The metadata of an opened row, its text and payload taken out of it.
SealedAtomMeta opened_row_meta(SealedRow& row);

using SealedDigest = std::array<std::uint8_t, 32>;

// How a cached state was made: loaded from the persisted segment with that
// digest (BLAKE3 of the stored sealed bytes), or rebuilt from a scan, with
// the reason the persisted segment it replaced was refused, if any.
struct SealedCacheSource {
  std::optional<SealedDigest> loaded;
  std::optional<std::string> refusal;  // rebuilt states only
};

// What a read of atom key slots was made in: the atom table's state, the
// key-lifecycle counter and the key store file. While all three are as they
// were no key was erased, no row was rebound to another key and the store was
// not rewritten, so a slot read live is still live.
struct KeyReadStamp {
  AtomTableState table;
  std::uint64_t key_lifecycle = 0;
  FileIdentity key_store;

  bool operator==(const KeyReadStamp&) const = default;
};

// The cached state's atoms whose key slot was read live under `stamp`, by
// their word slot (SealedAtomMeta::word_slot): 1 for read live.
struct KeyLiveMemo {
  std::optional<KeyReadStamp> stamp;
  std::vector<std::uint8_t> live;
};

class SealedAnnCache final : public AnnCacheState {
 public:
  explicit SealedAnnCache(vector::AnnIndex built) : index(std::move(built)) {}
  ~SealedAnnCache() override;

  bool holds_any(const std::unordered_set<std::int64_t>& atom_ids) const override;

  vector::AnnIndex index;  // row id = atom id, attribute 0 = kind code
  SealedCacheSource source;
  // The content fingerprint of the rows it was made from (sealed_fingerprint.h):
  // persisting those same rows may store this index instead of a new build.
  std::optional<SealedDigest> content_fingerprint;
  std::unordered_map<std::string, std::uint32_t> kind_codes;
  std::unordered_map<std::int64_t, SealedAtomMeta> metadata;
  std::unordered_set<std::int64_t> zero_vectors;  // cosine regions only
  // The metadata of `id`, or null. Through a direct table when the ids are
  // dense (index_metadata), else the map: a window's ids lie anywhere in a
  // large region, and each map lookup costs a few cache misses.
  const SealedAtomMeta* find_meta(std::int64_t id) const;
  // Builds that table over the metadata as it is now (the map's nodes stay
  // where they are, so its entries stay valid while the map is not changed).
  void index_metadata();
  // The words of the metadata's texts, each atom's at its word_slot.
  KeptWords words;
  // Filled by the recalls that read this state's slots; searched and grown
  // under the cell's read lock, hence its own lock.
  mutable std::mutex key_live_lock;
  mutable KeyLiveMemo key_live;

 private:
  // With dense ids: the metadata of id first_id_ + i at place i, or null.
  std::int64_t first_id_ = 0;
  std::vector<const SealedAtomMeta*> places_;
};

// One ranked atom of a window; no distance where it has no meaning (cosine
// with an all-zero vector on either side).
struct WindowEntry {
  std::int64_t id = 0;
  std::optional<float> distance;
};

// The window's one order, on both roads: distances ascending, equal ones by
// ascending atom id (the order both roads cut the window in), then the atoms
// without a distance by ascending id.
bool window_entry_before(const WindowEntry& a, const WindowEntry& b) noexcept;

// What one recall asks of the window.
struct SealedWindowRequest {
  Memory& memory;
  const RegionAttachment& attachment;
  const RecallQuery& query;
  std::span<const float> query_vector;
  sql::session::Connection& connection;
  LifecycleGuard& guard;
  const CancelTokenRef& cancel;
  // Whether the caller holds the memory write lock already (a re-weave
  // under a re-embed); otherwise the retirement of a refused segment takes
  // it for its writes.
  bool holds_write_lock = false;
};

// The candidates of one pass; exhausted when the search gave fewer entries
// than the window.
struct SealedPass {
  std::vector<RecallCandidate> candidates;
  bool exhausted = false;
  // The serial of the cached state whose metadata lean candidates (those
  // with a kept slot) left their kind, text and payload in; 0: none did.
  std::uint64_t kept_serial = 0;
};

// The region's candidates, at most `wanted`, ranked (distances first,
// ascending, then ties and distance-less candidates by id) and keyword-scored
// for the query text. The window starts at max(8 k, wanted, 64) and doubles
// while a pass is neither exhausted nor gave `wanted` candidates.
Result<std::vector<RecallCandidate>, MemoryError> sealed_candidates(
    const SealedWindowRequest& request, std::uint64_t wanted);

// The hits `rank` makes of the same candidates. Those the cached state holds
// go to it without their kind, text and payload (their keyword scores come
// from the state's counted words) and only the hits it keeps take theirs,
// all under the key-lifecycle lock the caller holds. None when the state was
// replaced before the ranking (the caller then takes sealed_candidates).
Result<std::optional<std::vector<UnsealedAtom>>, MemoryError> sealed_hits(
    const SealedWindowRequest& request, std::uint64_t wanted, const HitRanker& rank);

// One pass with a window of `window` entries: makes the cell's state fresh,
// searches it and materializes the entries; `lean` ones from the cached
// metadata (see SealedPass).
Result<SealedPass, MemoryError> sealed_window_candidates(const SealedWindowRequest& request,
                                                         std::uint64_t window, bool lean = false);

// Counts the words of the state's metadata texts into its KeptWords, giving
// each atom its word slot, and indexes the metadata by id (index_metadata).
void count_sealed_words(SealedAnnCache& state);

// Whether `state` may serve a pass that read generation `generation`, table
// state `table` and largest atom id `max_atom_id`.
bool sealed_state_fresh(const AnnCacheState* state, std::uint64_t generation,
                        const AtomTableState& table, std::int64_t max_atom_id);

// How the region's cached state serves when it is current (valid for the
// present write generation and table state): its source and write
// generation; none otherwise.
Result<std::optional<sql::session::AnnCacheStatus>, MemoryError> sealed_cache_status(
    Memory& memory, const RegionAttachment& attachment);

}  // namespace orvanta::mem
