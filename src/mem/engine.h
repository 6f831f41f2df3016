// Memory: the memory engine over one open database. It keeps no storage of
// its own (regions, atoms, edges, similarity policies and idempotency
// records are rows of ordinary SQL tables of the database, region and atom
// keys live in the core's key stores); it holds the core, the registry of
// the regions attached in this engine, its two change listeners, the
// reranker slot, the largest-atom-id cache and recall's access stamps.
//
// Layer: mem. Used from any thread, by several at once: every operation
// runs on a connection of its own, leased from the engine's pool for the
// operation (connection_pool.h) or, on the rare region life-cycle paths,
// opened for it. Several engines over one core share nothing but the core
// and its tables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/held_objects.h"
#include "common/result.h"
#include "mem/edges/edge_kind.h"
#include "mem/embedding_metric.h"
#include "mem/max_id_cache.h"
#include "mem/memory_error.h"
#include "mem/regions/attachment_registry.h"
#include "mem/reranker_slot.h"
#include "mem/wiped_json.h"

namespace orvanta {
class BackgroundBuilds;
class DatabaseCore;
}
namespace orvanta::sql {
class JsonValue;
class Value;
}
namespace orvanta::sql::session {
class Connection;
struct AnnCacheStatus;
struct SegmentManifest;
}

namespace orvanta::mem {

class ConnectionPool;
class LifecycleGuard;
class PooledConnection;
class RegionUseGuard;
struct AtomInput;
struct Edge;
struct EdgeCursor;
struct EdgePage;
struct EdgeQuery;
struct IdFilter;
struct FetchQuery;
struct KeyedAtom;
struct RememberOutcome;
struct UnsealedAtom;
struct RegionRequest;
struct RegionRow;
class MemoryRegionListener;
class MemoryAtomListener;
class PendingAccesses;
struct MmrRequest;
struct RecallProfile;
struct RecallQuery;
struct AtomDeletion;
struct AtomAttestation;
struct ErasureReceipt;
struct KindSummaryPage;
struct SummaryQuery;
struct EvictionPolicy;
struct EvolveOutcome;
struct ReembedReport;

// A region as Memory::region and Memory::regions report it.
struct RegionIdentity {
  std::string name;  // folded to ASCII lower case
  std::uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
  bool encrypted = false;
  std::string model_id;
};

// The outcome of Memory::register_attachment.
struct AttachState {
  enum class Kind : std::uint8_t {
    Attached,     // attached with the requested shape and mode
    Stale,        // an entry is present that no longer matches the stored row
    NotAttached,  // no entry under the name
  };
  Kind kind = Kind::NotAttached;
  std::int64_t region_id = 0;  // Attached only
};

class Memory {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Creates or checks the memory tables, checks the encrypted atom tables'
  // cursor indexes, registers the listeners and runs the open-time repairs.
  // Takes over `core`; a failed open releases it and everything it built.
  static Result<std::unique_ptr<Memory>, MemoryError> open(std::shared_ptr<DatabaseCore> core);

  Memory(Token, std::shared_ptr<DatabaseCore> core);
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  // Closes the background builds (waiting for their leases), then releases
  // the pooled connections, the core, the registry, the region
  // listener, the atom listener, the reranker and the cache, in that order.
  ~Memory();

  DatabaseCore& core() const noexcept { return *core_; }
  const std::shared_ptr<DatabaseCore>& core_ref() const noexcept { return core_; }
  MemoryShared& shared() const noexcept { return *shared_; }
  // A connection for one operation, from the engine's pool.
  Result<PooledConnection, MemoryError> lease_connection() const;
  ConnectionPool& connection_pool() const noexcept { return *connections_; }
  // The builds of encrypted regions' cached states beside their recalls; the
  // engine's release waits for their leases before anything else goes.
  BackgroundBuilds& background_builds() const noexcept { return *builds_; }

  // ---- regions (regions.cpp) ----
  // Creates the region, or attaches the existing one, bound to `embedder`;
  // the same name with the same shape gives the existing id. On failure the
  // embedder is released.
  Result<std::int64_t, MemoryError> create_region(std::string_view name,
                                                  std::shared_ptr<Embedder> embedder);
  // The same for a region whose atoms are sealed under a region key of its
  // own; needs a database opened with region keys.
  Result<std::int64_t, MemoryError> create_encrypted_region(std::string_view name,
                                                            std::shared_ptr<Embedder> embedder);
  Result<std::int64_t, MemoryError> create_region_with(std::string_view name,
                                                       std::shared_ptr<Embedder> embedder,
                                                       bool encrypted,
                                                       const CancelTokenRef& cancel);
  // Binds the stored region `name` to `embedder` in this engine after
  // checking the embedder against the region's provenance; never changes
  // stored data. An equivalent attachment already present is kept (with its
  // first embedder) and its id returned. A region carrying a re-embed mark is
  // refused, except a repair-phase mark that matches the stored row when
  // `allow_repair_phase` (the re-embedding driver resuming).
  Result<std::int64_t, MemoryError> attach_existing_region(std::string_view name,
                                                           std::shared_ptr<Embedder> embedder,
                                                           const CancelTokenRef& cancel,
                                                           bool allow_repair_phase);
  // The region's identity, or none when no region has the name.
  Result<std::optional<RegionIdentity>, MemoryError> region(std::string_view name);
  // Every region, sorted by name bytes.
  Result<std::vector<RegionIdentity>, MemoryError> regions();
  // Deletes every row of the region named `name` in every memory table and,
  // for an encrypted region, destroys its region key and atom keys first;
  // detaches it here and, through the region listeners, in every engine.
  // An unknown name succeeds. Refused, with nothing changed, while the
  // region is in use or one of its atoms is held (region_drop.cpp).
  Result<void, MemoryError> drop_region(std::string_view name);
  // The largest atom id of `region_id` in `atom_table` (0 when none), from
  // the cache while no commit happened since the table was last scanned.
  Result<std::int64_t, MemoryError> max_atom_ids_by_region(sql::session::Connection& connection,
                                                           const std::string& atom_table,
                                                           std::int64_t region_id,
                                                           const CancelTokenRef& cancel);

  // Converts the region `name` to `embedder`'s model: every atom's vector is
  // computed again from its stored text and written in place, or into the
  // atom table of the new shape; the region row then records the new
  // provenance, every engine drops its attachment of the region, and the
  // region is attached here to `embedder`, with its similarity web re-woven.
  // Resumable: after any failure a call with the same embedder continues
  // where the last one stopped, and a fresh start that fails before its
  // first batch leaves the region's metadata as it was (reembed_region.cpp).
  Result<ReembedReport, MemoryError> reembed_region(std::string_view name,
                                                    std::shared_ptr<Embedder> embedder);

  // ---- attachment registry ----
  // A copy of the attachment under the folded `name`; never reads the database.
  std::optional<RegionAttachment> find_attachment(const std::string& name) const;
  // Removes the attachment under the folded `name`, only while it names
  // `expected_region_id` when that is given; release the result outside
  // every lock.
  std::unique_ptr<DetachedAttachment> detach_region(const std::string& name,
                                                    std::optional<std::int64_t> expected_region_id);
  // The attachment under the folded `name`: from the registry alone when it
  // has one (no SQL); otherwise the region row is read and the registry
  // probed again, since another thread may have attached it meanwhile.
  // RegionNotFound without a row, RegionNotAttached with one.
  Result<RegionAttachment, MemoryError> attachment(const std::string& name);
  // Revalidates the attachment under the key-lifecycle lock and counts one
  // user of its region, returned as the guard; the lock is given back before
  // returning. A region found gone is detached (only while its entry names
  // the attachment's id).
  Result<RegionUseGuard, MemoryError> pin_region(const std::string& name,
                                                 const RegionAttachment& attachment,
                                                 const CancelTokenRef& cancel);
  // Checks the stored row of the attachment's region id against the
  // attachment: same name and mode, readable shape, same provenance, no
  // re-embedding in the way (a repair-phase mark passes when
  // `allow_repair_phase`), and for an encrypted region a region key still
  // bound to it. The caller holds the key-lifecycle lock.
  Result<void, MemoryError> revalidate_region(sql::session::Connection& connection,
                                              const RegionAttachment& attachment,
                                              const std::string& name, bool allow_repair_phase);
  // Compares the attachment under the folded `name` with the stored row, then
  // with the request: Stale when it differs from the row, Attached when it
  // matches the request, NotAttached when there is none; a request of
  // another shape or mode fails.
  Result<AttachState, MemoryError> register_attachment(const std::string& name,
                                                       const RegionRow& row,
                                                       const RegionRequest& request) const;

  // ---- non-semantic reads (atom_scan.cpp) ----
  // The region's live atoms matching `query`, in ascending id, read without
  // the embedder. Each is charged to the row budget as it is decoded.
  Result<std::vector<UnsealedAtom>, MemoryError> scan_atoms(std::string_view region,
                                                            const FetchQuery& query);
  // The rows scan_atoms reads for `query` (kPlainAtomColumns, ascending
  // id), not decoded, for readers that decode only the cells they use; none
  // for an encrypted region (its rows must be unsealed) or while either
  // memory budget stack has a budget (each atom is charged as decoded).
  Result<std::optional<std::vector<std::vector<sql::Value>>>, MemoryError> scan_plain_rows(
      std::string_view region, const FetchQuery& query);
  // The live atom of `kind` with the highest id, or none; charged to the row
  // budget and, once returned, to the result budget.
  Result<std::optional<UnsealedAtom>, MemoryError> fetch_last(std::string_view region,
                                                              std::string_view kind);

  // ---- recall (recall_driver.cpp) ----
  // The region's live atoms ranked for `query`, best first: at most query.k
  // ranked hits, followed by graph-expansion hits when asked. The reranker set
  // on the handle is used only with `use_reranker` (and query text); the hits
  // are stamped in pending_accesses() only with `record_access`; `mmr` (null:
  // none) re-selects the window by maximal marginal relevance. A k of 0
  // returns nothing once the region resolves. Hits are not yet charged to the
  // result budget (finish_recall_hits, recall_driver.h).
  Result<std::vector<UnsealedAtom>, MemoryError> recall_query(std::string_view region,
                                                              RecallQuery query,
                                                              bool use_reranker,
                                                              bool record_access,
                                                              const MmrRequest* mmr,
                                                              const CancelTokenRef& cancel);
  // The one recall entry of callers: recall_query with the handle's
  // reranker, accesses recorded and no MMR; the hits charged to the result
  // budget.
  Result<std::vector<UnsealedAtom>, MemoryError> recall(std::string_view region,
                                                        RecallQuery query);
  // recall, then the edges among the hits (both ends hits), at most
  // `edge_limit` of them, each edge's evidence charged to the result budget.
  Result<RecallProfile, MemoryError> profile(std::string_view region, RecallQuery query,
                                             std::uint64_t edge_limit);
  // The profile of `atoms`, hits the caller recalled and charged itself:
  // they and the edges among them, as profile collects them.
  Result<RecallProfile, MemoryError> profile_of(std::string_view region,
                                                std::vector<UnsealedAtom> atoms,
                                                std::uint64_t edge_limit);
  // Recent accesses by recall, per region and atom (access_stamps.h).
  PendingAccesses& pending_accesses() const noexcept { return *pending_accesses_; }

  // ---- reranker ----
  // Installs `reranker` with `strategy` (Replace or Rrf) and `rrf_k`, both
  // checked by the caller; the previous reranker is released after the swap.
  void set_reranker(std::shared_ptr<Reranker> reranker, RerankStrategy strategy, float rrf_k);
  // A copy of the slot for one recall.
  RerankerSetting reranker() const { return reranker_.read(); }

  // The application objects behind this engine's models (the attached
  // regions' embedders and the reranker), for the cycle collector of the
  // application that owns the engine alone. A model is visited only while
  // the engine holds its only reference: a copy taken by an operation in
  // flight, or an embedder shared by two regions, hides it, and a registry
  // being written hides them all (the walk never waits). The first non-zero
  // answer, else 0.
  int visit_held_objects(HeldObjectVisit visit, void* context) const;

  // ---- atoms (remember.cpp, fetch.cpp) ----
  // Stores one atom, linked by derived_from edges (weight 1.0, `evidence_ref`
  // on each) to `sources`, which must be live atoms of the region; returns
  // its id. Everything or nothing is stored.
  Result<std::int64_t, MemoryError> remember(std::string_view region, const AtomInput& input,
                                             std::span<const std::int64_t> sources = {},
                                             const sql::JsonValue* evidence_ref = nullptr);
  // Stores the atoms with one embedding call and one transaction; their ids
  // are consecutive, in input order. An empty list returns at once.
  Result<std::vector<std::int64_t>, MemoryError> remember_batch(std::string_view region,
                                                                std::span<const AtomInput> atoms);
  // One entry per requested id, in request order: the atom, or none when
  // the id is not a live atom of the region. The ids must be distinct.
  Result<std::vector<std::optional<UnsealedAtom>>, MemoryError> fetch_by_ids(
      std::string_view region, std::span<const std::int64_t> ids);
  // One page of the region's atoms (scan_atoms), each charged to the result
  // budget in page order.
  Result<std::vector<UnsealedAtom>, MemoryError> fetch(std::string_view region,
                                                       const FetchQuery& query);
  // The live atom `id` of the region, or none (absent, of another region,
  // expired, or its key erased); charged to the result budget. Not an access.
  Result<std::optional<UnsealedAtom>, MemoryError> fetch_one(std::string_view region,
                                                             std::int64_t id);
  // fetch of the oldest `limit` live atoms of `kind`, filtered by payload
  // containment when a filter is given (the caller keeps its value).
  Result<std::vector<UnsealedAtom>, MemoryError> fetch_kind(std::string_view region,
                                                            std::string_view kind,
                                                            const sql::JsonValue* payload_filter,
                                                            std::uint64_t limit);

  // ---- keyed atoms (keyed_remember.cpp) ----
  // Stores one atom under an idempotency key it never replaces: an identical
  // retry returns the stored id (inserted false) without embedding; a changed
  // request under a live key fails with the idempotency conflict.
  Result<RememberOutcome, MemoryError> remember_if_absent_keyed(
      std::string_view region, const AtomInput& input, std::span<const std::int64_t> sources,
      const sql::JsonValue* evidence_ref, std::string_view key);
  // Stores one atom as the only occupant of its key: a changed request
  // supersedes (deletes) the atom the key named, in the same transaction.
  Result<RememberOutcome, MemoryError> remember_replacing_keyed(std::string_view region,
                                                                const AtomInput& input,
                                                                std::string_view key);
  // The same for many entries in one transaction; one outcome per entry, in
  // entry order. No entries: none, without looking the region up.
  Result<std::vector<RememberOutcome>, MemoryError> remember_replacing_keyed_batch(
      std::string_view region, std::span<const KeyedAtom> entries);
  // Stores every entry whose key is free and replays the others, never
  // replacing a live key; all inserts share one commit. A whole-replay batch
  // reads once and embeds nothing (keyed_batch.cpp).
  Result<std::vector<RememberOutcome>, MemoryError> remember_if_absent_keyed_batch(
      std::string_view region, std::span<const KeyedAtom> entries);

  // ---- edges (edges.cpp, edge_links.cpp, edge_query.cpp) ----
  // Writes the typed edge src -> dst between two live atoms of the region,
  // or gives the existing one the new weight and evidence (absent evidence
  // stores NULL). Refuses a non-finite weight, a self-link, and for
  // "supersedes" and "depends_on" an edge that would close a cycle of its
  // kind. A "similar_to" edge is taken out of the similarity ledger, so no
  // policy rebuild removes it.
  Result<void, MemoryError> link(std::string_view region, std::int64_t src, std::int64_t dst,
                                 float weight, EdgeKind kind,
                                 std::optional<WipedJson> evidence);
  // Removes one exact typed edge between two live atoms of the region; false
  // when there was none.
  Result<bool, MemoryError> unlink(std::string_view region, std::int64_t src, std::int64_t dst,
                                   EdgeKind kind);
  // The region's live edges matching `query`, in (src, dst, kind name) order.
  Result<std::vector<Edge>, MemoryError> fetch_edges(std::string_view region,
                                                     const EdgeQuery& query);
  // At most `page_size` of those edges, starting after `after`, with the
  // cursor of the next page; each edge's evidence is charged to the result
  // budget, and the page ends before the first edge that budget cannot hold
  // (one edge at least: the first one's refusal is the call's). A page size
  // of 0 reads nothing.
  Result<EdgePage, MemoryError> edge_page(std::string_view region, const IdFilter& src,
                                          const IdFilter& dst, std::optional<EdgeKind> kind,
                                          const std::optional<EdgeCursor>& after,
                                          std::uint64_t page_size);
  // Every stored edge of `kind` as (src, dst), ascending, read from the
  // edge table alone: its ends are not checked for liveness or region, which
  // the caller judges from atoms it has read (an edge of the region's live
  // edges has both ends live in the region). The region is resolved and
  // revalidated as for fetch_edges.
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>, MemoryError> stored_edge_ends(
      std::string_view region, EdgeKind kind);
  // The derived_from edges leaving `ids` as (src, dst), in keyset order, at
  // most kRegionEdgePageLimit of them; no ids, no edge query.
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>, MemoryError> region_edge_page(
      std::string_view region, std::span<const std::int64_t> ids);

  // ---- MMR recall (mmr_select.cpp) ----
  // The k of query.k (fetch_k) fused hits picked by maximal marginal
  // relevance, stamped as accessed and charged to the result budget. The
  // request is checked first (lambda, fetch_k, no graph expansion); a k or
  // fetch_k of 0 returns nothing, without embedding or reading.
  Result<std::vector<UnsealedAtom>, MemoryError> recall_mmr(std::string_view region,
                                                            RecallQuery query,
                                                            const MmrRequest& mmr,
                                                            const CancelTokenRef& cancel);
  // Checks an MMR recall's request and limits against the attached region,
  // which it pins and lets go, without embedding or reading any atom.
  // Nothing is looked up when k or fetch_k is 0.
  Result<void, MemoryError> preflight_mmr(std::string_view region, std::uint64_t k,
                                          std::uint64_t fetch_k, float lambda_mult);

  // ---- payloads (payload_update.cpp) ----
  // Replaces the payload of a live, mutable atom (re-sealed under the atom's
  // own key on an encrypted region); false, with nothing written, when the
  // stored payload already equals it.
  Result<bool, MemoryError> update_atom_payload(std::string_view region, std::int64_t atom_id,
                                                const sql::JsonValue& payload);

  // ---- persisted ANN segments (sealed_persist.cpp) ----
  // Freezes the region's ANN index into a persisted segment that a later
  // cold open loads instead of rebuilding, and returns its manifest: for a
  // plaintext region the SQL ANN index of the atom table's embedding column;
  // for an encrypted one an index over its opened vectors, sealed under an
  // erasable key of its own, replacing the region's previous segment ("nothing
  // to persist: the sealed region has no live atoms" without any).
  Result<sql::session::SegmentManifest, MemoryError> persist_ann_index(std::string_view region);
  // How the region's semantic leg is served now: none while nothing current
  // is cached, else loaded (with the segment digest) or built (with the
  // refusal of the segment it replaced, if any) and the generation. The
  // region is revalidated first, as for a read.
  Result<std::optional<sql::session::AnnCacheStatus>, MemoryError> ann_cache_status(
      std::string_view region);

  // ---- forgetting, verification and summaries (forget.cpp, verify.cpp, kind_summary.cpp) ----
  // Removes the atoms among `ids` with every row that points at them; on an
  // encrypted region their key slots are tombstoned first. Immutable atoms
  // are kept (and listed in the receipt) unless `force`. An empty list still
  // resolves and revalidates the region.
  Result<ErasureReceipt, MemoryError> forget(std::string_view region,
                                             std::span<const std::int64_t> ids, bool force);
  // forget over `ids` and every atom of the region derived from them
  // (derived_from, transitively), at most 10000 atoms; one immutable atom in
  // the closure refuses the call unless `force` (forget_dependents.cpp).
  Result<ErasureReceipt, MemoryError> forget_with_dependents(std::string_view region,
                                                             std::span<const std::int64_t> ids,
                                                             bool force);
  // Forgets every atom of the region the policy selects; the number
  // selected, all of them deleted (eviction.cpp).
  Result<std::uint64_t, MemoryError> evict(std::string_view region, const EvictionPolicy& policy);
  // Re-weaves the atom's similar_to links to its nearest neighbours (at most
  // `neighbors`, none farther than `max_distance`), stores that standing
  // policy and the atom's importance from age and accesses (evolve.cpp).
  Result<EvolveOutcome, MemoryError> evolve(std::string_view region, std::int64_t atom_id,
                                            std::uint64_t neighbors, float max_distance);
  // The delete core of forget and trace eviction: every given atom of the
  // region, immutable or not. Takes the key-lifecycle lock and the memory
  // write lock itself; the caller holds neither.
  Result<AtomDeletion, MemoryError> delete_atoms(std::string_view region,
                                                 const RegionAttachment& attachment,
                                                 std::span<const std::int64_t> ids,
                                                 const CancelTokenRef& cancel);
  // One attestation per requested id, in request order (a repeated id each
  // time). An empty list gives an empty list without looking at the region.
  Result<std::vector<AtomAttestation>, MemoryError> verify(std::string_view region,
                                                           std::span<const std::int64_t> ids);
  // One page of the region's live, unexpired atoms created after
  // `query.since_micros`, counted by kind; texts and payloads are never read.
  Result<KindSummaryPage, MemoryError> summarize(std::string_view region,
                                                 const SummaryQuery& query);

 private:
  // Steps 4 to 8 of the create sequence, under the caller's guard.
  Result<std::int64_t, MemoryError> create_or_attach(const std::string& name,
                                                     const std::shared_ptr<Embedder>& embedder,
                                                     const RegionRequest& request,
                                                     const CancelTokenRef& cancel,
                                                     LifecycleGuard& guard);
  // The attach steps for a stored row that carries no blocking mark: the
  // registry probe (a stale entry is detached, an equivalent one kept), the
  // comparison with the row, the keys of an encrypted region, the largest
  // stored atom id and the new entry.
  Result<std::int64_t, MemoryError> attach_stored_row(const std::string& name,
                                                      const std::shared_ptr<Embedder>& embedder,
                                                      const RegionRequest& request,
                                                      const RegionRow& row,
                                                      sql::session::Connection& connection,
                                                      const CancelTokenRef& cancel,
                                                      LifecycleGuard& guard);
  // An entry of the request's shape with an empty cache cell.
  static AttachmentEntry new_entry(const RegionRequest& request);
  // Registers `entry` (with `embedder` and `max_atom_id`) under `name`; a
  // replaced entry is queued on `guard`. Returns the entry's region id.
  std::int64_t install_entry(const std::string& name, AttachmentEntry entry,
                             const std::shared_ptr<Embedder>& embedder, std::int64_t max_atom_id,
                             LifecycleGuard& guard);

  std::shared_ptr<DatabaseCore> core_;
  std::shared_ptr<MemoryShared> shared_;
  std::shared_ptr<MemoryRegionListener> region_listener_;
  std::shared_ptr<MemoryAtomListener> atom_listener_;
  RerankerSlot reranker_;
  MaxIdCache max_id_cache_;
  std::unique_ptr<PendingAccesses> pending_accesses_;
  std::shared_ptr<ConnectionPool> connections_;
  std::unique_ptr<BackgroundBuilds> builds_;
};

}  // namespace orvanta::mem
