#include "mem/sealed/sealed_window.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "ann/filter.h"
#include "common/internal_error.h"
#include "core/background_builds.h"
#include "core/database_core.h"
#include "core/fault_point.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/clock.h"
#include "mem/connection_pool.h"
#include "mem/embedding_metric.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/keyword_leg.h"
#include "mem/recall/read_limits.h"
#include "mem/sealed/row_distance.h"
#include "mem/sealed/sealed_exact_copy.h"
#include "mem/sealed/sealed_fingerprint.h"
#include "mem/sealed/sealed_materialize.h"
#include "mem/sealed/sealed_rows.h"
#include "mem/sealed/sealed_segment_load.h"
#include "mem/sealed/segment_binding.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

// Bounds on the atoms newer than a cached index (ranked exactly per pass).
constexpr std::uint64_t kMaxIdDelta = 2048;
// Rows a background build opens per hold of the key-lifecycle lock: a
// recall or a write waits for one chunk at most, a few milliseconds (4096
// rows held them for 100-170 ms on a loaded machine, beside recalls of 10).
constexpr std::uint64_t kBuildChunkRows = 256;
constexpr std::uint64_t kSmallestWindow = 64;
constexpr std::uint64_t kWindowPerHit = 8;
// Up to this many entries are ordered by insertion.
constexpr std::size_t kInsertionOrderLimit = 20;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

Result<void, MemoryError> reached(std::string_view point) {
  Result<void, IoError> step = fault_point(point);
  if (!step) return std::unexpected(MemoryError(StorageError(std::move(step).error())));
  return {};
}

// Orders `items` by `less`: by insertion up to 20 of them, else stably.
template <class T, class Less>
void order_small_or_stable(std::vector<T>& items, Less less) {
  if (items.size() <= kInsertionOrderLimit) {
    for (std::size_t i = 1; i < items.size(); ++i)
      for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j)
        std::swap(items[j], items[j - 1]);
    return;
  }
  // A window read from the cached state is usually in this order already
  // (its hits come by distance, equal distances are rare with a learned
  // embedder, and newer rows are rare): a stable sort of an ordered list
  // leaves it as it is. Otherwise the places are sorted, not the records.
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(items[a], items[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// Distances ascending, equal (or unordered) ones and rows without one by id;
// rows with a distance before rows without.
bool nearer_then_smaller_id(const std::optional<float>& da, std::int64_t ia,
                            const std::optional<float>& db, std::int64_t ib) noexcept {
  if (da && db) {
    if (*da < *db) return true;
    if (*db < *da) return false;
    return ia < ib;
  }
  if (da || db) return da.has_value();
  return ia < ib;
}

bool candidate_before(const RecallCandidate& a, const RecallCandidate& b) {
  return nearer_then_smaller_id(a.distance, a.id, b.distance, b.id);
}

bool kind_named(std::span<const std::string> kinds, std::string_view kind) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The index's hits for a window of `window`, and past it the whole run of
// hits at the window's last distance. The index cuts such a run at its own
// order of points, the window at the smallest atom ids (window_entry_before),
// so the run is taken whole and the window cut after ordering: the index road
// then keeps the atoms the exact road keeps. One hit past the window tells whether
// the run goes on; while it does, the search is widened (doubled) until a
// farther hit ends it or the index has no more.
Result<std::vector<vector::AnnHit>, ann::PalixError> search_through_ties(
    const SealedAnnCache& cache, std::span<const float> query, std::uint64_t window,
    std::span<const ann::FilterCondition> conditions) {
  const std::size_t points = cache.index.row_ids().size();
  const std::size_t width = static_cast<std::size_t>(std::min<std::uint64_t>(window, SIZE_MAX / 8));
  std::size_t k = std::min(points, width + 1);
  for (;;) {
    const std::size_t ef = std::max(4 * k, cache.index.index().params.beam_width);
    auto hits = cache.index.search(query, k, ef, conditions);
    if (!hits || width == 0 || hits->size() <= width || hits->size() < k || k >= points)
      return hits;
    const float edge = (*hits)[width - 1].distance;
    if (!(hits->back().distance == edge)) return hits;
    k = std::min(points, 2 * k);
  }
}

// The ranked entries of one pass and how many the search produced.
struct Ranked {
  std::vector<WindowEntry> entries;
  std::uint64_t searched = 0;
};

Result<Ranked, MemoryError> search_sealed_cache(const SealedAnnCache& cache,
                                                const SealedWindowRequest& request,
                                                std::uint64_t window, std::int64_t max_atom_id) {
  ORV_CHECK(check_cancel(request.cancel));
  const RegionAttachment& attachment = request.attachment;
  Ranked ranked;
  std::optional<ann::Filter> filter;
  bool search_index = true;
  if (!request.query.kinds.empty()) {
    std::vector<std::uint32_t> codes;
    for (const std::string& kind : request.query.kinds) {
      const auto code = cache.kind_codes.find(kind);
      if (code != cache.kind_codes.end()) codes.push_back(code->second);
    }
    search_index = !codes.empty();
    if (search_index)
      filter = ann::Filter::make({ann::FilterCondition{.attribute = 0, .values = std::move(codes)}});
  }
  const bool cosine = attachment.metric == EmbeddingMetric::Cosine;
  const bool zero_query = cosine && all_zero_vector(request.query_vector);
  if (search_index) {
    const std::span<const ann::FilterCondition> conditions =
        filter ? std::span<const ann::FilterCondition>(filter->conditions())
               : std::span<const ann::FilterCondition>();
    auto hits = search_through_ties(cache, request.query_vector, window, conditions);
    if (!hits)
      return std::unexpected(
          invalid(fmt::format("sealed ANN search failed: {}", hits.error().display())));
    ranked.entries.reserve(hits->size());
    for (const vector::AnnHit& hit : *hits) {
      ORV_CHECK(check_cancel(request.cancel));
      const auto id = static_cast<std::int64_t>(hit.row_id);
      const bool meaningless =
          zero_query || (cosine && !cache.zero_vectors.empty() && cache.zero_vectors.contains(id));
      ranked.entries.push_back(
          WindowEntry{id, meaningless ? std::nullopt : std::optional<float>(hit.distance)});
    }
  }
  const std::uint64_t indexed_max = cache.index.max_row_id();
  if (max_atom_id > 0 && static_cast<std::uint64_t>(max_atom_id) > indexed_max) {
    const std::vector<SealedRow> newer = ORV_TRY(load_sealed_rows(
        request.connection, request.memory.core(), attachment.atom_wrap_key->span(),
        attachment.atom_table, attachment.region_id, static_cast<std::int64_t>(indexed_max),
        request.cancel));
    const std::int64_t now = now_micros();
    RowDistance exact_distance(attachment.metric, request.query_vector);
    for (const SealedRow& row : newer) {
      ORV_CHECK(check_cancel(request.cancel));
      if (!kind_named(request.query.kinds, row.kind)) continue;
      if (row.expires_at && *row.expires_at <= now) continue;
      std::optional<float> distance;
      if (!zero_query)
        distance = ORV_TRY(exact_distance(row.vector));
      ranked.entries.push_back(WindowEntry{row.id, distance});
    }
  }
  ranked.searched = ranked.entries.size();
  order_small_or_stable(ranked.entries, window_entry_before);
  if (ranked.entries.size() > window) ranked.entries.resize(window);
  return ranked;
}

}  // namespace

SealedAtomMeta opened_row_meta(SealedRow& row) {
  const SealedRowColumns columns{.id = row.id,
                                 .kind = row.kind,
                                 .sealed = {},
                                 .score = row.score,
                                 .confidence = row.confidence,
                                 .created_at = row.created_at,
                                 .immutable = row.immutable,
                                 .expires_at = row.expires_at};
  return sealed_atom_meta(columns, row.key, row.content);
}

namespace {

// A state built from the opened rows (consumed); null for none. Once `cancel`
// trips the index construction stops and the state is not made.
Result<std::unique_ptr<SealedAnnCache>, MemoryError> sealed_state_from_rows(
    std::vector<SealedRow> rows, const RegionAttachment& attachment, const CancelTokenRef& cancel) {
  if (rows.empty()) return std::unique_ptr<SealedAnnCache>();
  std::unordered_map<std::string, std::uint32_t> kind_codes;
  std::unordered_map<std::int64_t, SealedAtomMeta> metadata;
  std::unordered_set<std::int64_t> zero_vectors;
  std::vector<vector::AnnBuildRow> points;
  points.reserve(rows.size());
  metadata.reserve(rows.size());
  const bool cosine = attachment.metric == EmbeddingMetric::Cosine;
  for (SealedRow& row : rows) {
    const auto [code, added] =
        kind_codes.try_emplace(row.kind, static_cast<std::uint32_t>(kind_codes.size()));
    if (cosine && all_zero_vector(row.vector)) zero_vectors.insert(row.id);
    metadata.try_emplace(row.id, opened_row_meta(row));
    points.push_back(vector::AnnBuildRow{.vector = std::move(row.vector),
                                         .row_id = static_cast<std::uint64_t>(row.id),
                                         .attributes = {code->second}});
  }
  rows.clear();
  auto built = vector::AnnIndex::build(std::move(points), 1, ann_metric_of(attachment.metric),
                                       attachment.embedding_dim,
                                       cancel != nullptr ? &cancel->flag : nullptr);
  if (!built) {
    for (auto& entry : kind_codes) wipe_string(const_cast<std::string&>(entry.first));
    return std::unexpected(
        invalid(fmt::format("sealed ANN index build: {}", built.error().display())));
  }
  auto state = std::make_unique<SealedAnnCache>(std::move(*built));
  state->kind_codes = std::move(kind_codes);
  state->metadata = std::move(metadata);
  state->zero_vectors = std::move(zero_vectors);
  count_sealed_words(*state);
  return state;
}

// Ends a background build: installs `state` for what its ticket says when
// the ticket is still good and no state made later sits in the cell.
void install_built_state(const RegionAttachment& attachment,
                         const std::shared_ptr<AnnBuildTicket>& ticket,
                         std::unique_ptr<SealedAnnCache> state) {
  std::unique_ptr<AnnCacheState> released;  // freed after the lock
  std::unique_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
  AnnCacheCell& cell = *attachment.ann_cell;
  if (cell.building == ticket) cell.building.reset();
  if (state == nullptr || ticket->void_.load() || state->holds_any(ticket->erased)) {
    released = std::move(state);
    return;
  }
  // A copy the exact road keeps meanwhile gives way to the index.
  const AnnCacheState* current = cell.state.get();
  if (dynamic_cast<const SealedAnnCache*>(current) != nullptr &&
      current->write_generation > ticket->write_generation) {
    released = std::move(state);
    return;
  }
  state->write_generation = ticket->write_generation;
  state->table_state = ticket->table_state;
  released = std::exchange(cell.state, std::move(state));
}

// The scan of a background build: every key-live row, a chunk at a time
// under the key-lifecycle lock (so recalls wait for one chunk at most).
Result<std::vector<SealedRow>, MemoryError> scan_for_build(Memory& memory,
                                                           const RegionAttachment& attachment,
                                                           const AnnBuildTicket& ticket,
                                                           SealedFingerprintFeed& fingerprint,
                                                           const CancelTokenRef& cancel) {
  std::vector<SealedRow> rows;
  std::optional<std::int64_t> after;
  for (;;) {
    if (ticket.void_.load()) return std::unexpected(interrupted_error());
    SealedRowChunk chunk;
    {
      LifecycleGuard guard(memory.core_ref());
      PooledConnection leased = ORV_TRY(memory.lease_connection());
      chunk = ORV_TRY(load_sealed_row_chunk(*leased, memory.core(), attachment.atom_wrap_key->span(),
                                            attachment.atom_table, attachment.region_id, after,
                                            kBuildChunkRows, fingerprint, cancel));
    }
    for (SealedRow& row : chunk.rows) rows.push_back(std::move(row));
    if (!chunk.last_read) return rows;
    after = chunk.last_read;
  }
}

// Starts the background build of the region's state unless one runs: the
// ticket says what the state will be valid for (`generation` was read
// before `table`, both before the build's first read).
void start_sealed_build(const SealedWindowRequest& request, std::uint64_t generation,
                        const AtomTableState& table, std::optional<std::string> refusal) {
  Memory& memory = request.memory;
  const RegionAttachment& attachment = request.attachment;
  BackgroundBuilds& builds = memory.background_builds();
  const std::string key = fmt::format("sealed:{}", attachment.region_id);
  if (builds.busy(key)) return;
  auto ticket = std::make_shared<AnnBuildTicket>();
  ticket->write_generation = generation;
  ticket->table_state = table;
  {
    std::unique_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
    if (attachment.ann_cell->building != nullptr) return;
    attachment.ann_cell->building = ticket;
  }
  Memory* owner = &memory;
  // The job holds the keys and the cell, never the embedder (whose last
  // release may need the interpreter).
  RegionAttachment held = attachment;
  held.embedder.reset();
  auto job = [owner, attachment = std::move(held), ticket, refusal](BackgroundBuilds::Lease& lease) {
    // Kept past the lease: the construction stops once the engine closes,
    // so that no other engine's job waits behind it.
    const CancelTokenRef cancel = lease.cancel();
    SealedFingerprintFeed fingerprint(attachment);
    Result<std::vector<SealedRow>, MemoryError> rows =
        scan_for_build(*owner, attachment, *ticket, fingerprint, cancel);
    lease.release();  // nothing of the engine is reached from here on
    if (!rows) {
      install_built_state(attachment, ticket, nullptr);
      return;
    }
    (void)fault_point("sealed_window.rebuild_scanned");
    auto state = sealed_state_from_rows(std::move(*rows), attachment, cancel);
    if (!state) {
      install_built_state(attachment, ticket, nullptr);
      return;
    }
    if (*state != nullptr) {
      (*state)->source.refusal = refusal;
      (*state)->content_fingerprint = fingerprint.digest();
    }
    install_built_state(attachment, ticket, std::move(*state));
  };
  if (!builds.start(key, std::move(job))) {
    std::unique_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
    if (attachment.ann_cell->building == ticket) attachment.ann_cell->building.reset();
    return;
  }
  (void)fault_point("sealed_window.build_started");
}

// A pass answered without the index: every key-live atom ranked by its
// exact distance, from the copy the cell keeps for this table state (made
// now when it has none) and the atoms appended since.
Result<SealedPass, MemoryError> exact_sealed_pass(const SealedWindowRequest& request,
                                                  std::uint64_t window, std::uint64_t generation,
                                                  const AtomTableState& table,
                                                  std::int64_t max_atom_id) {
  const RegionAttachment& attachment = request.attachment;
  AnnCacheCell& cell = *attachment.ann_cell;
  std::shared_ptr<const SealedExactRows> kept = kept_exact_rows(cell, generation, table, max_atom_id);
  std::vector<SealedRow> newer;
  if (kept == nullptr) {
    std::vector<SealedRow> rows = ORV_TRY(load_sealed_rows(
        request.connection, request.memory.core(), attachment.atom_wrap_key->span(),
        attachment.atom_table, attachment.region_id, std::nullopt, request.cancel));
    kept = keep_exact_rows(attachment, std::move(rows), generation, table);
  } else if (max_atom_id > kept->max_id()) {
    newer = ORV_TRY(load_sealed_rows(request.connection, request.memory.core(),
                                     attachment.atom_wrap_key->span(), attachment.atom_table,
                                     attachment.region_id, kept->max_id(), request.cancel));
  }
  ExactWindow ranked = ORV_TRY(rank_exact_window(*kept, newer, request, window, now_micros()));
  newer.clear();
  ORV_CHECK(reached("sealed_window.ranked"));
  // Appended atoms of the window are not in the copy's metadata: they are
  // read and opened again with the window's other uncached atoms.
  return materialize_sealed_window(MaterializeInput{
      .request = request,
      .entries = std::move(ranked.entries),
      .searched = ranked.searched,
      .window = window,
      .ranking = table,
      .opened = &kept->metadata,
  });
}

// Outcome of bringing the cell up to date before the search.
enum class Refresh : std::uint8_t { Searchable, Unbuilt };

// A pass whose first freshness test failed: the cell's state when another
// pass made it fresh meanwhile, else the persisted segment when it loads;
// otherwise Unbuilt, with the reason a stored segment was refused (that
// segment retired).
Result<Refresh, MemoryError> refresh_sealed_cache(const SealedWindowRequest& request,
                                                  std::uint64_t generation,
                                                  std::int64_t max_atom_id,
                                                  std::optional<std::string>& refusal) {
  const RegionAttachment& attachment = request.attachment;
  DatabaseCore& core = request.memory.core();
  {
    std::unique_ptr<AnnCacheState> released;
    std::unique_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
    const AtomTableState table = ORV_TRY(atom_table_state(core, attachment.atom_table));
    if (sealed_state_fresh(attachment.ann_cell->state.get(), generation, table, max_atom_id))
      return Refresh::Searchable;
    const std::optional<SegmentKeyBinding> binding =
        ORV_TRY(read_segment_key_binding(request.connection, attachment.region_id));
    if (binding) {
      SegmentLoad loaded = ORV_TRY(load_sealed_segment(request, *binding, table));
      if (loaded.state) {
        loaded.state->write_generation = generation;
        loaded.state->table_state = table;
        released = std::exchange(attachment.ann_cell->state, std::move(loaded.state));
        return Refresh::Searchable;
      }
      refusal = std::move(loaded.refusal);
    }
  }
  if (refusal) {
    std::optional<std::lock_guard<ByteLock>> write_lock;
    if (!request.holds_write_lock) write_lock.emplace(core.memory_write_lock());
    ORV_CHECK(retire_sealed_segment(core, request.connection, attachment.region_id,
                                    attachment.atom_table, request.guard));
  }
  return Refresh::Unbuilt;
}

// The ranked candidates of sealed_candidates before the keyword leg, with
// the serial of the state lean ones left their texts in.
struct Gathered {
  std::vector<RecallCandidate> candidates;
  std::uint64_t kept_serial = 0;
};

Result<Gathered, MemoryError> gather_sealed(const SealedWindowRequest& request,
                                            std::uint64_t wanted, bool lean);

}  // namespace

bool window_entry_before(const WindowEntry& a, const WindowEntry& b) noexcept {
  return nearer_then_smaller_id(a.distance, a.id, b.distance, b.id);
}

bool all_zero_vector(std::span<const float> v) {
  // NaN compares unequal to zero and so counts as non-zero.
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

SealedAtomMeta sealed_atom_meta(const SealedRowColumns& row, const AtomKeyRef& key,
                                UnsealedContent& content) {
  SealedAtomMeta meta;
  meta.key_slot = key.slot;
  meta.key_gen = key.generation;
  meta.expires_at = row.expires_at;
  meta.kind.assign(row.kind);
  meta.byte_cost = saturating_add(saturating_add(row.kind.size(), content.text.size()),
                                  json_text_len_capped(content.payload, UINT64_MAX));
  std::swap(meta.text, content.text);
  std::swap(meta.payload, content.payload);
  meta.created_at = row.created_at;
  meta.importance = row.score;
  meta.confidence = row.confidence;
  meta.immutable = row.immutable;
  return meta;
}

SealedAtomMeta::~SealedAtomMeta() {
  wipe_string(kind);
  wipe_string(text);
  wipe_json(payload);
}

SealedAnnCache::~SealedAnnCache() {
  // The keys are decrypted kinds: zeroed before the table frees them (the
  // table is destroyed right after, so its hashes no longer matter).
  for (auto& entry : kind_codes) wipe_string(const_cast<std::string&>(entry.first));
}

const SealedAtomMeta* SealedAnnCache::find_meta(std::int64_t id) const {
  if (!places_.empty()) {
    // Unsigned: an id below the first wraps past the table's end.
    const std::uint64_t offset =
        static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_id_);
    return offset < places_.size() ? places_[offset] : nullptr;
  }
  const auto found = metadata.find(id);
  return found == metadata.end() ? nullptr : &found->second;
}

void SealedAnnCache::index_metadata() {
  places_.clear();
  if (metadata.empty()) return;
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto& [id, meta] : metadata) {
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  // Only when the table is at most a few times the map's size.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  if (span >= 4 * static_cast<std::uint64_t>(metadata.size()) + 1024) return;
  first_id_ = lo;
  places_.assign(static_cast<std::size_t>(span) + 1, nullptr);
  for (const auto& [id, meta] : metadata)
    places_[static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(lo)] = &meta;
}

bool SealedAnnCache::holds_any(const std::unordered_set<std::int64_t>& atom_ids) const {
  if (atom_ids.size() <= metadata.size())
    return std::any_of(atom_ids.begin(), atom_ids.end(),
                       [&](std::int64_t id) { return metadata.contains(id); });
  return std::any_of(metadata.begin(), metadata.end(),
                     [&](const auto& entry) { return atom_ids.contains(entry.first); });
}

bool sealed_state_fresh(const AnnCacheState* state, std::uint64_t generation,
                        const AtomTableState& table, std::int64_t max_atom_id) {
  const auto* cache = dynamic_cast<const SealedAnnCache*>(state);
  if (cache == nullptr) return false;
  if (cache->write_generation != generation || !(cache->table_state == table)) return false;
  const std::uint64_t top = max_atom_id > 0 ? static_cast<std::uint64_t>(max_atom_id) : 0;
  const std::uint64_t indexed_max = cache->index.max_row_id();
  const std::uint64_t delta = top > indexed_max ? top - indexed_max : 0;
  return delta <= kMaxIdDelta && delta <= (cache->index.row_ids().size() >> 2);
}

Result<SealedPass, MemoryError> sealed_window_candidates(const SealedWindowRequest& request,
                                                         std::uint64_t window, bool lean) {
  const RegionAttachment& attachment = request.attachment;
  if (!attachment.encrypted()) unreachable("sealed_window_candidates on plaintext region");
  DatabaseCore& core = request.memory.core();
  const std::int64_t max_atom_id = attachment.max_atom_id->load();
  const std::uint64_t generation = core.memory_write_generation().load();
  const AtomTableState table = ORV_TRY(atom_table_state(core, attachment.atom_table));

  Ranked ranked;
  std::optional<AtomTableState> ranking;
  bool searched = false;
  {
    std::shared_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
    const AnnCacheState* state = attachment.ann_cell->state.get();
    if (sealed_state_fresh(state, generation, table, max_atom_id)) {
      const auto& cache = static_cast<const SealedAnnCache&>(*state);
      ranked = ORV_TRY(search_sealed_cache(cache, request, window, max_atom_id));
      ranking = cache.table_state;
      searched = true;
    }
  }
  if (!searched) {
    std::optional<std::string> refusal;
    const Refresh refreshed = ORV_TRY(refresh_sealed_cache(request, generation, max_atom_id, refusal));
    if (refreshed == Refresh::Unbuilt) {
      // No recall waits for a build: this one is answered exactly while the
      // state is built beside it. Read again: retiring a refused segment
      // writes.
      const std::uint64_t now_generation = core.memory_write_generation().load();
      const AtomTableState now_table = ORV_TRY(atom_table_state(core, attachment.atom_table));
      start_sealed_build(request, now_generation, now_table, std::move(refusal));
      return exact_sealed_pass(request, window, now_generation, now_table, max_atom_id);
    }
    std::shared_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
    const auto* cache = dynamic_cast<const SealedAnnCache*>(attachment.ann_cell->state.get());
    if (cache != nullptr) {
      ranked = ORV_TRY(search_sealed_cache(*cache, request, window, max_atom_id));
      ranking = cache->table_state;
    }
  }
  ORV_CHECK(reached("sealed_window.ranked"));
  return materialize_sealed_window(MaterializeInput{
      .request = request,
      .entries = std::move(ranked.entries),
      .searched = ranked.searched,
      .window = window,
      .ranking = ranking,
      .lean = lean,
  });
}

namespace {

Result<Gathered, MemoryError> gather_sealed(const SealedWindowRequest& request,
                                            std::uint64_t wanted, bool lean) {
  std::uint64_t window = 0;
  if (__builtin_mul_overflow(request.query.k, kWindowPerHit, &window)) window = UINT64_MAX;
  window = std::max({window, wanted, kSmallestWindow});
  Gathered gathered;
  for (;;) {
    SealedPass pass = ORV_TRY(sealed_window_candidates(request, window, lean));
    if (pass.exhausted || pass.candidates.size() >= wanted) {
      gathered.candidates = std::move(pass.candidates);
      gathered.kept_serial = pass.kept_serial;
      break;
    }
    pass.candidates.clear();  // each candidate wipes its plaintext
    window = window >= (std::uint64_t{1} << 63) ? UINT64_MAX : window * 2;
  }
  order_small_or_stable(gathered.candidates, candidate_before);
  if (gathered.candidates.size() > wanted) gathered.candidates.resize(wanted);
  return gathered;
}

}  // namespace

Result<std::vector<RecallCandidate>, MemoryError> sealed_candidates(
    const SealedWindowRequest& request, std::uint64_t wanted) {
  Gathered gathered = ORV_TRY(gather_sealed(request, wanted, false));
  const KeywordTerms terms = keyword_tokens(
      request.query.text ? std::optional<std::string_view>(*request.query.text) : std::nullopt);
  ORV_CHECK(bm25_scores(gathered.candidates, terms, request.cancel));
  ORV_CHECK(check_cancel(request.cancel));
  return std::move(gathered.candidates);
}

Result<std::optional<std::vector<UnsealedAtom>>, MemoryError> sealed_hits(
    const SealedWindowRequest& request, std::uint64_t wanted, const HitRanker& rank) {
  using Hits = std::optional<std::vector<UnsealedAtom>>;
  Gathered gathered = ORV_TRY(gather_sealed(request, wanted, true));
  const KeywordTerms terms = keyword_tokens(
      request.query.text ? std::optional<std::string_view>(*request.query.text) : std::nullopt);
  // Candidates read from the table (atoms newer than the state) carry their
  // texts; they are few.
  std::vector<std::int64_t> full_ids;
  bool any_lean = false;
  for (const RecallCandidate& candidate : gathered.candidates) {
    if (candidate.kept_slot != UINT32_MAX)
      any_lean = true;
    else
      full_ids.push_back(candidate.id);
  }
  std::sort(full_ids.begin(), full_ids.end());

  // The state the lean candidates left their texts in must still be the
  // cell's: its metadata and words are read under the lock until the hits
  // have theirs.
  AnnCacheCell& cell = *request.attachment.ann_cell;
  std::shared_lock<std::shared_mutex> lock(cell.lock);
  const auto* cache = dynamic_cast<const SealedAnnCache*>(cell.state.get());
  const bool lean = gathered.kept_serial != 0 && any_lean;
  if (lean && (cache == nullptr || cache->serial != gathered.kept_serial)) return Hits();
  ORV_CHECK(bm25_scores(gathered.candidates, terms, request.cancel, lean ? &cache->words : nullptr));
  ORV_CHECK(check_cancel(request.cancel));
  std::vector<UnsealedAtom> hits = rank(std::move(gathered.candidates));
  if (!lean) return Hits(std::move(hits));
  (void)fault_point("recall.ranked_without_texts");
  for (UnsealedAtom& hit : hits) {
    if (std::binary_search(full_ids.begin(), full_ids.end(), hit.id)) continue;
    const SealedAtomMeta* meta = cache->find_meta(hit.id);
    if (meta == nullptr) unreachable("a lean sealed hit left its state");
    hit.kind = meta->kind;
    hit.text = meta->text;
    hit.payload = meta->payload;
  }
  return Hits(std::move(hits));
}

void count_sealed_words(SealedAnnCache& state) {
  for (auto& [id, meta] : state.metadata) meta.word_slot = state.words.add(meta.text);
  state.index_metadata();
}

Result<std::optional<sql::session::AnnCacheStatus>, MemoryError> sealed_cache_status(
    Memory& memory, const RegionAttachment& attachment) {
  using Status = sql::session::AnnCacheStatus;
  if (!attachment.encrypted()) return std::optional<Status>();
  const std::uint64_t generation = memory.core().memory_write_generation().load();
  const AtomTableState table = ORV_TRY(atom_table_state(memory.core(), attachment.atom_table));
  std::shared_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
  const auto* cache = dynamic_cast<const SealedAnnCache*>(attachment.ann_cell->state.get());
  if (cache == nullptr || cache->write_generation != generation || !(cache->table_state == table))
    return std::optional<Status>();
  Status status;
  status.loaded = cache->source.loaded.has_value();
  if (cache->source.loaded) status.segment_b3 = *cache->source.loaded;
  status.refusal = cache->source.refusal;
  status.generation = cache->write_generation;
  return std::optional<Status>(std::move(status));
}

}  // namespace orvanta::mem
