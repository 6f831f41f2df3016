/*
 * Re-ranks recalled atoms by maximal marginal relevance: each pick after the first weighs an
 * atom's cosine similarity to the query against its highest similarity to a pick already made.
 * Requests pass limit checks on lambda, candidate count, vector bytes and similarity work before
 * vectors are compared. mmr_select gathers one stored vector per hit, from the kept ones or from
 * the database, and passes views of them to mmr_order. That runs a greedy loop over one of two
 * cosine classes which give equal values, and returns indexes that mmr_select turns back into
 * atoms. Vector copies live in wiping buffers, and the cancel token is polled throughout.
 */
#include "mem/recall/mmr_select.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "common/internal_error.h"
#include "common/wiping_vector.h"
#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/connection_pool.h"
#include "mem/embedding_checks.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_driver.h"
#include "mem/recall/recall_hooks.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/sealed_body.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"
#include "sql/value/value_debug.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

// Both limits are inclusive. With 1024 components a vector takes 4096 bytes, so 4096 candidates
// reach this byte limit exactly and 4097 exceed it.
constexpr std::uint64_t kMaxCandidateBytes = 16'777'216;
// Counted as candidates times picks times components: 4096 candidates, 16 picks and 1024
// components give exactly this number, and a 17th pick would exceed it.
constexpr std::uint64_t kMaxSimilarityComponents = 67'108'864;
constexpr std::size_t kIdsPerQuery = 4096;
constexpr std::size_t kIdsPerLivenessCheck = 256;
// Counts components inside cosine_similarity, but candidates while PanelCosines copies its
// vectors.
constexpr std::size_t kCancelStride = 1024;
// Read-budget reservations of one chunk query: sealed rows carry the whole
// body, so their chunk may read more.
constexpr std::uint64_t kSealedChunkBytes = 33'554'432;
constexpr std::uint64_t kSealedChunkItem = 8'388'608;
constexpr std::uint64_t kPlainChunkBytes = 16'777'216;

// Atom id -> its stored vector, wiped when released.
using VectorMap = std::unordered_map<std::int64_t, WipingVector<float>>;

MemoryError work_limit(std::string_view work, std::uint64_t limit) {
  return MemoryError::WorkLimitExceeded{std::string(work), limit};
}

// Registers one use of every candidate atom after checking each is live,
// so that no key of theirs is erased before the selection ends.
Result<AtomUseGuard, MemoryError> hold_live_candidates(Memory& memory, const std::string& region,
                                                       const RegionAttachment& attachment,
                                                       std::span<const std::int64_t> ids) {
  // Sorting puts the smallest id in front, so one look at it rules out negative ids for the whole
  // list. The conversion to unsigned further down relies on that.
  const std::vector<std::int64_t> unique = sorted_unique_ids(ids);
  if (!unique.empty() && unique.front() < 0)
    return std::unexpected(
        invalid(fmt::format("atom id {} cannot name an atom key", unique.front())));
  // Held from before the liveness checks until the uses are registered. Without it a key could be
  // erased between the two steps, and an atom just found live would be registered too late.
  LifecycleGuard guard(memory.core_ref());
  PooledConnection leased = ORV_TRY(memory.lease_connection());
  sql::session::Connection& connection = *leased;
  // The attachment was obtained before this lock was taken, so the region is checked again on the
  // leased connection before its atom table is used.
  ORV_CHECK(memory.revalidate_region(connection, attachment, region, false));
  const AtomTableRef table = atom_table_of(attachment);
  // Checks 256 ids at a time: 600 ids become slices of 256, 256 and 88. A failed slice ends the
  // call before any use is registered.
  for (std::size_t at = 0; at < unique.size(); at += kIdsPerLivenessCheck) {
    const std::size_t n = std::min(kIdsPerLivenessCheck, unique.size() - at);
    ORV_CHECK(
        live_atoms_among(memory, connection, table, region, std::span(unique).subspan(at, n)));
  }
  std::vector<std::uint64_t> held(unique.begin(), unique.end());
  // The returned guard outlives the lifecycle lock and the connection, which are both released on
  // return. The caller must keep it until the sealed rows have been read.
  return memory.core().acquire_atom_uses(held);
}

// Reads one chunk's rows under a reservation of the Rows budget pushed on
// the SQL stack; a failed settle outranks the query's own outcome.
Result<void, MemoryError> read_chunk(Connection& connection, const AtomTableRef& table,
                                     std::string_view columns, std::int64_t now,
                                     std::span<const std::int64_t> chunk,
                                     std::vector<sql::Row>& rows) {
  ReadBudgetReservation reservation(table.encrypted ? kSealedChunkBytes : kPlainChunkBytes,
                                    table.encrypted ? kSealedChunkItem : kPlainChunkBytes);
  // Declared outside the block so that the outcome survives it. The budget scope has to end before
  // the reservation is settled, and settling comes before the query's own error is returned.
  Result<void, MemoryError> queried;
  {
    sql::session::ReadBudgetScope scope(reservation.child());
    queried = run_transaction(
        connection,
        [&]() { return select_unexpired_rows(connection, columns, table, now, chunk, rows); },
        "BEGIN READ ONLY");
  }
  ORV_CHECK(reservation.settle());
  return queried;
}

// One plaintext atom's stored embedding, checked and charged to the row
// budget, into `vectors`.
Result<void, MemoryError> take_plain_vector(const std::string& region,
                                            const RegionAttachment& attachment, std::int64_t id,
                                            const Value& stored, VectorMap& vectors) {
  // The type is tested before as_vector, so a column of another type becomes an error naming the
  // atom.
  if (!stored.is(sql::TypeTag::Vector))
    return std::unexpected(invalid(fmt::format("stored embedding for atom {} is not a vector: {}",
                                               id, sql::value_debug_string(stored))));
  const std::vector<float>& components = stored.as_vector();
  ORV_CHECK(validate_embedding(region, attachment.embedding_dim, components, "stored"));
  std::uint64_t bytes = 0;
  // Four bytes per f32 component: a vector of 768 components is charged 3072 bytes. The charge
  // precedes the copy, so an exhausted budget stops the call before the copy is allocated.
  if (__builtin_mul_overflow(std::uint64_t{components.size()}, std::uint64_t{4}, &bytes))
    return std::unexpected(invalid("stored embedding size overflow"));
  ORV_CHECK(read_limits::charge_bytes(BudgetStack::Rows, bytes));
  // Should the same id be read twice, the later vector replaces the earlier one, though both were
  // charged.
  vectors.insert_or_assign(id, WipingVector<float>(components.begin(), components.end()));
  return {};
}

// Expects the plaintext column order chosen in read_chunks: id first, embedding second. The first
// bad row ends the whole read, while an id without a row simply gets no map entry.
Result<void, MemoryError> take_plain_rows(const std::string& region,
                                          const RegionAttachment& attachment,
                                          std::span<const sql::Row> rows, VectorMap& vectors,
                                          const CancelTokenRef& cancel) {
  for (const sql::Row& row : rows) {
    ORV_CHECK(check_cancel(cancel));
    const std::int64_t id = ORV_TRY(expect_integer(row.at(0)));
    ORV_CHECK(take_plain_vector(region, attachment, id, row.at(1), vectors));
    ORV_CHECK(check_cancel(cancel));
  }
  return {};
}

// The kept vectors of the atoms among `ids`, in ascending id as the chunked
// read-back takes them.
Result<VectorMap, MemoryError> take_kept_vectors(const std::string& region,
                                                 const RegionAttachment& attachment,
                                                 std::span<const std::int64_t> ids,
                                                 const KeptVectors& kept,
                                                 const CancelTokenRef& cancel) {
  VectorMap vectors;
  // The fixed order decides which atom's error, or which charge over budget, is met first.
  // Repeated ids are charged once.
  for (std::int64_t id : sorted_unique_ids(ids)) {
    ORV_CHECK(check_cancel(cancel));
    const auto found = kept.by_id.find(id);
    // An atom without a kept vector is no error here. It stays out of the map, and mmr_select then
    // drops its hit.
    if (found == kept.by_id.end()) continue;
    // Kept vectors go through the same type check, validation and budget charge as those read from
    // the database.
    ORV_CHECK(take_plain_vector(region, attachment, id, found->second, vectors));
  }
  return vectors;
}

Result<void, MemoryError> take_sealed_rows(DatabaseCore& core, const std::string& region,
                                           const RegionAttachment& attachment,
                                           std::span<const sql::Row> rows, VectorMap& vectors,
                                           const CancelTokenRef& cancel) {
  // Columns 2 and 3 are key_slot and key_gen in the sealed column list of read_chunks. The result
  // is matched to the rows by position, so keys[i] must belong to rows[i].
  const std::vector<AtomKeyEntry> keys = ORV_TRY(collect_key_rows(core, rows, 2, 3));
  for (std::size_t i = 0; i < rows.size() && i < keys.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    const std::int64_t id = ORV_TRY(expect_integer(rows[i].at(0)));
    if (keys[i].live != 1) continue;  // erased since the check: no longer an atom
    const std::span<const std::uint8_t> sealed = ORV_TRY(expect_blob(rows[i].at(1)));
    // A sealed atom is charged twice: the whole sealed blob before it is opened, then its
    // embedding section before that is copied out. Both charges come before the work they pay for.
    ORV_CHECK(read_limits::charge_bytes(BudgetStack::Rows, sealed.size()));
    // The atom id is passed along with the wrapped key and the sealed bytes, so it must be the id
    // of this very row. The wrap key is dereferenced unchecked, hence this function is for
    // encrypted regions.
    const SecretBuffer body =
        ORV_TRY(open_atom_body(attachment.atom_wrap_key->span(), keys[i].wrapped_key, id, sealed));
    const SealedAtomBody sections = ORV_TRY(decode_sealed_body(body.span()));
    // The section states its own dimension, which is compared with the region's before the bytes
    // are turned into floats. validate_embedding then checks the resulting vector itself.
    if (sections.dim != attachment.embedding_dim)
      return std::unexpected(
          invalid(fmt::format("stored embedding for atom {} has dim {} != region dim {}", id,
                              sections.dim, attachment.embedding_dim)));
    ORV_CHECK(read_limits::charge_bytes(BudgetStack::Rows, sections.embedding.size()));
    WipingVector<float> vector = vector_from_bytes(sections.embedding);
    ORV_CHECK(validate_embedding(region, attachment.embedding_dim, vector, "stored"));
    vectors.insert_or_assign(id, std::move(vector));
    ORV_CHECK(check_cancel(cancel));
  }
  return {};
}

// The stored vectors of the live atoms among `ids`, read a chunk at a time.
Result<void, MemoryError> read_chunks(Memory& memory, Connection& connection,
                                      const std::string& region, const RegionAttachment& attachment,
                                      std::span<const std::int64_t> ids, VectorMap& vectors,
                                      const CancelTokenRef& cancel) {
  const AtomTableRef table = atom_table_of(attachment);
  const std::string_view columns =
      table.encrypted ? "id, sealed, key_slot, key_gen" : "id, embedding";
  // Read once for all chunks, so every chunk judges expiry against the same moment. Otherwise an
  // atom's survival could depend on the chunk it falls into.
  const std::int64_t now = now_micros();
  std::vector<sql::Row> rows;
  // 9000 ids are read as chunks of 4096, 4096 and 808. Each chunk has its own transaction and
  // budget reservation, and its rows are turned into vectors before the next chunk is fetched.
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerQuery) {
    ORV_CHECK(check_cancel(cancel));
    rows.clear();
    ORV_CHECK(read_chunk(connection, table, columns, now,
                         ids.subspan(at, std::min(kIdsPerQuery, ids.size() - at)), rows));
    if (table.encrypted)
      ORV_CHECK(take_sealed_rows(memory.core(), region, attachment, rows, vectors, cancel));
    else
      ORV_CHECK(take_plain_rows(region, attachment, rows, vectors, cancel));
  }
  return {};
}

// The vector reads under the region's pin: an encrypted region holds the
// key-lifecycle lock throughout, so no key changes under the reads; a
// plaintext one gives it back once a region-use count is held.
Result<VectorMap, MemoryError> read_vectors(Memory& memory, const std::string& region,
                                            const RegionAttachment& attachment,
                                            std::span<const std::int64_t> ids,
                                            const CancelTokenRef& cancel) {
  VectorMap vectors;
  // The map is filled through the captured reference. On an error it is dropped here, and its
  // wiping vectors clear whatever had been read so far.
  ORV_CHECK(with_revalidated_region(
      memory, region, attachment,
      [&](Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        return read_chunks(memory, connection, region, attachment, ids, vectors, cancel);
      }));
  return vectors;
}

}  // namespace

Result<void, MemoryError> Memory::preflight_mmr(std::string_view region, std::uint64_t k,
                                                std::uint64_t fetch_k, float lambda_mult) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  ORV_CHECK(check_mmr_request(lambda_mult, fetch_k));
  // Zero picks or zero candidates succeed before the region is looked up, so such a request does
  // not report a missing or unsuitable region. A bad lambda is still reported, since it was
  // checked above.
  if (k == 0 || fetch_k == 0) return {};
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  ORV_CHECK(check_mmr_admission(attachment, fetch_k, k));
  // Pinned and let go at once: the region is usable now, nothing is read.
  const RegionUseGuard pinned = ORV_TRY(pin_region(name, attachment, cancel));
  return {};
}

Result<std::vector<UnsealedAtom>, MemoryError> Memory::recall_mmr(std::string_view region,
                                                                  RecallQuery query,
                                                                  const MmrRequest& mmr,
                                                                  const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  // Here query.k is the number of candidates to fetch and mmr.k the number to keep. Both are read
  // before the query is moved into recall_query.
  ORV_CHECK(check_mmr_request(mmr.lambda_mult, query.k));
  if (query.graph_expand)
    return std::unexpected(invalid("MMR recall does not support graph expansion"));
  // Comes after the argument checks, so an invalid lambda or a graph expansion is refused even
  // when nothing was asked for.
  if (mmr.k == 0 || query.k == 0) return std::vector<UnsealedAtom>{};
  std::vector<UnsealedAtom> hits =
      ORV_TRY(recall_query(region, std::move(query), true, true, &mmr, cancel));
  return finish_recall_hits(std::move(hits));
}

Result<void, MemoryError> check_mmr_request(float lambda_mult, std::uint64_t fetch_k) {
  // The finite test is needed for NaN, which would pass both range comparisons. Both ends are
  // allowed: 1 ranks by relevance alone, while 0 ranks every pick after the first by low
  // redundancy alone.
  if (!std::isfinite(lambda_mult) || lambda_mult < 0.0f || lambda_mult > 1.0f)
    return std::unexpected(invalid("MMR lambda must be finite and between 0 and 1"));
  if (fetch_k > kMaxMmrCandidates)
    return std::unexpected(work_limit("MMR candidate count", kMaxMmrCandidates));
  return {};
}

Result<void, MemoryError> check_mmr_admission(const RegionAttachment& attachment,
                                              std::uint64_t fetch_k, std::uint64_t k) {
  if (attachment.metric != EmbeddingMetric::Cosine)
    return std::unexpected(invalid("MMR recall currently requires a cosine region"));
  const std::uint64_t dim = attachment.embedding_dim;
  std::uint64_t bytes = 0;
  // Each multiplication is checked for overflow before the limit is applied, since a wrapped
  // product could look small. 1000 candidates of 768 components give 3,072,000 bytes, which is
  // admitted.
  if (__builtin_mul_overflow(fetch_k, dim, &bytes) || __builtin_mul_overflow(bytes, 4, &bytes))
    return std::unexpected(invalid("MMR candidate-vector size overflow"));
  if (bytes > kMaxCandidateBytes)
    return std::unexpected(work_limit("MMR candidate-vector bytes", kMaxCandidateBytes));
  std::uint64_t components = 0;
  // The smaller of the two counts is used because there cannot be more picks than candidates. It
  // matches the selection loop: one pass over the candidates for the query and one for each pick
  // but the last, so n picks cost n passes.
  if (__builtin_mul_overflow(fetch_k, std::min(fetch_k, k), &components) ||
      __builtin_mul_overflow(components, dim, &components))
    return std::unexpected(invalid("MMR similarity work overflow"));
  if (components > kMaxSimilarityComponents)
    return std::unexpected(work_limit("MMR similarity components", kMaxSimilarityComponents));
  return {};
}

Result<double, MemoryError> cosine_similarity(std::span<const float> a, std::span<const float> b,
                                              const CancelTokenRef& cancel) {
  // Vectors of unequal length are compared over their common prefix, and the norms also cover that
  // prefix only.
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0;
  double norm_a = 0;
  double norm_b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCancelStride == 0) ORV_CHECK(check_cancel(cancel));
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
  }
  // The two roots are taken separately, as in PanelCosines::cosines. The root of the product could
  // round differently and break the bit-for-bit match. For (3, 4) and (4, 3) the dot product is 24
  // and the result 24 / (5 * 5) = 0.96.
  const double denominator = std::sqrt(norm_a) * std::sqrt(norm_b);
  // A zero or empty vector has no direction and counts as similarity 0, which avoids dividing zero
  // by zero. A NaN component passes this test and yields NaN, which the selection loop handles.
  if (denominator == 0) return 0.0;
  return dot / denominator;
}

namespace {

// Candidates per panel of the component-major copy: each panel's dot
// products run as that many independent sums.
constexpr std::size_t kPanel = 16;

// The cosine similarities of every candidate with the query or with one
// candidate, computed pair by pair by cosine_similarity: the general road,
// for any mix of vector lengths.
class PairwiseCosines {
 public:
  PairwiseCosines(std::span<const std::span<const float>> vectors, std::span<const float> query,
                  const CancelTokenRef& cancel)
      : vectors_(vectors), query_(query), cancel_(cancel) {}

  Result<void, MemoryError> to_query(std::vector<double>& out) const {
    for (std::size_t i = 0; i < vectors_.size(); ++i)
      out[i] = ORV_TRY(cosine_similarity(vectors_[i], query_, cancel_));
    return {};
  }
  // Entries marked in skip are left untouched, so out may hold values from an earlier call there.
  // The caller must not read them.
  Result<void, MemoryError> to_candidate(std::size_t pick, std::span<const std::uint8_t> skip,
                                         std::vector<double>& out) const {
    for (std::size_t i = 0; i < vectors_.size(); ++i) {
      if (skip[i] == 0) out[i] = ORV_TRY(cosine_similarity(vectors_[i], vectors_[pick], cancel_));
    }
    return {};
  }

 private:
  std::span<const std::span<const float>> vectors_;
  std::span<const float> query_;
  // Held by reference, as the vectors are held by views: the token, the vectors and the query must
  // outlive this object.
  const CancelTokenRef& cancel_;
};

// The same similarities when every vector and the query have one length:
// each norm is summed once, and the dot products of kPanel candidates with
// one vector run side by side over a copy laid out panel by panel, component
// by component. Every sum still adds its terms in component order in f64
// (a float product is exact there), so each value is bit for bit the one
// cosine_similarity gives.
class PanelCosines {
 public:
  PanelCosines(std::span<const std::span<const float>> vectors, std::span<const float> query,
               const CancelTokenRef& cancel)
      : vectors_(vectors), query_(query), dim_(query.size()), cancel_(cancel) {}

  // Whether the lengths allow this road.
  static bool applies(std::span<const std::span<const float>> vectors,
                      std::span<const float> query) {
    // Every length is compared with the query's. One vector of another length sends the whole
    // request to PairwiseCosines.
    return std::all_of(vectors.begin(), vectors.end(),
                       [&](std::span<const float> v) { return v.size() == query.size(); });
  }

  // Must run once, before to_query or to_candidate, which read the panels and norms built here.
  // The query norm is added to its member, which starts at zero.
  Result<void, MemoryError> prepare() {
    // Rounds up: 20 candidates need 2 panels. The 12 unused lanes of the second stay at the zeros
    // assigned below, and store leaves their sums out.
    const std::size_t panels = (vectors_.size() + kPanel - 1) / kPanel;
    panel_data_.assign(panels * dim_ * kPanel, 0.0f);
    for (std::size_t i = 0; i < vectors_.size(); ++i) {
      if (i % kCancelStride == 0) ORV_CHECK(check_cancel(cancel_));
      // Component j of candidate i lies at ((i / 16) * dim + j) * 16 + i % 16. With 3 components,
      // candidate 18 starts at 1 * 3 * 16 + 2 = 50, and its component 2 is at 50 + 32 = 82.
      float* panel = panel_data_.data() + (i / kPanel) * dim_ * kPanel + i % kPanel;
      for (std::size_t j = 0; j < dim_; ++j) panel[j * kPanel] = vectors_[i][j];
    }
    norms_.assign(vectors_.size(), 0.0);
    for (std::size_t p = 0; p < panels; ++p) {
      ORV_CHECK(check_cancel(cancel_));
      double sums[kPanel] = {};
      panel_sums<true>(p, nullptr, sums);
      store(p, sums, norms_);
    }
    for (std::size_t j = 0; j < dim_; ++j) {
      const double y = query_[j];
      query_norm_ += y * y;
    }
    return {};
  }

  Result<void, MemoryError> to_query(std::vector<double>& out) const {
    return cosines(query_, query_norm_, out);
  }
  // The skip flags are ignored, because a panel is summed as a whole. Selected candidates get
  // values too, which the selection loop does not read.
  Result<void, MemoryError> to_candidate(std::size_t pick, std::span<const std::uint8_t>,
                                         std::vector<double>& out) const {
    return cosines(vectors_[pick], norms_[pick], out);
  }

 private:
  // Two f64 lanes, each summed on its own in the order written.
  using Lanes = double __attribute__((vector_size(16)));

  // Widens to f64 before any multiplication, which is what keeps the products exact. It reads
  // lanes l and l + 1, so l may be at most 14.
  static Lanes lanes_at(const float* row, std::size_t l) {
    return Lanes{static_cast<double>(row[l]), static_cast<double>(row[l + 1])};
  }

  // sums[l] = the sum over components of the panel's candidate l times
  // `other` (itself when null), in component order. Sixteen named lanes
  // keep every running sum in a register.
  template <bool kSelf>
  void panel_sums(std::size_t p, const float* other, double* sums) const {
    static_assert(kPanel == 16);
    const float* row = panel_data_.data() + p * dim_ * kPanel;
    Lanes a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    for (std::size_t j = 0; j < dim_; ++j, row += kPanel) {
      const Lanes x0 = lanes_at(row, 0), x1 = lanes_at(row, 2), x2 = lanes_at(row, 4),
                  x3 = lanes_at(row, 6), x4 = lanes_at(row, 8), x5 = lanes_at(row, 10),
                  x6 = lanes_at(row, 12), x7 = lanes_at(row, 14);
      if constexpr (kSelf) {
        a0 += x0 * x0, a1 += x1 * x1, a2 += x2 * x2, a3 += x3 * x3;
        a4 += x4 * x4, a5 += x5 * x5, a6 += x6 * x6, a7 += x7 * x7;
      } else {
        const double y = other[j];
        const Lanes yy{y, y};
        a0 += x0 * yy, a1 += x1 * yy, a2 += x2 * yy, a3 += x3 * yy;
        a4 += x4 * yy, a5 += x5 * yy, a6 += x6 * yy, a7 += x7 * yy;
      }
    }
    const Lanes all[] = {a0, a1, a2, a3, a4, a5, a6, a7};
    // Unpacks the pairs in lane order: lane 5 is the second half of a2.
    for (std::size_t l = 0; l < kPanel; ++l) sums[l] = all[l / 2][l % 2];
  }

  // Stops at the end of out, which must be sized to the candidate count. With 20 candidates, panel
  // 1 writes entries 16 to 19 and drops the rest.
  void store(std::size_t p, const double* sums, std::vector<double>& out) const {
    for (std::size_t l = 0; l < kPanel && p * kPanel + l < out.size(); ++l)
      out[p * kPanel + l] = sums[l];
  }

  Result<void, MemoryError> cosines(std::span<const float> other, double other_norm,
                                    std::vector<double>& out) const {
    const std::size_t panels = (vectors_.size() + kPanel - 1) / kPanel;
    for (std::size_t p = 0; p < panels; ++p) {
      ORV_CHECK(check_cancel(cancel_));
      double sums[kPanel] = {};
      panel_sums<false>(p, other.data(), sums);
      store(p, sums, out);
    }
    // Until this loop out holds plain dot products; each is divided in place by its two norms,
    // with the same zero rule as cosine_similarity.
    for (std::size_t i = 0; i < vectors_.size(); ++i) {
      const double denominator = std::sqrt(norms_[i]) * std::sqrt(other_norm);
      out[i] = denominator == 0 ? 0.0 : out[i] / denominator;
    }
    return {};
  }

  std::span<const std::span<const float>> vectors_;
  std::span<const float> query_;
  std::size_t dim_;
  const CancelTokenRef& cancel_;
  WipingVector<float> panel_data_;  // copies of the stored vectors
  std::vector<double> norms_;
  double query_norm_ = 0;
};

// The selection loop over either road's similarities.
template <class Cosines>
Result<std::vector<std::size_t>, MemoryError> select_in_mmr_order(const Cosines& cosines,
                                                                  std::size_t count,
                                                                  float lambda_mult,
                                                                  std::uint64_t k,
                                                                  const CancelTokenRef& cancel) {
  std::vector<std::size_t> order;
  // Callers guarantee at least one candidate and k of at least 1, so the target is at least 1 and
  // index 0 exists.
  const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(k, count));
  const double lambda = lambda_mult;
  const double mu = 1.0 - lambda;

  std::vector<double> relevance(count);
  ORV_CHECK(cosines.to_query(relevance));
  // Strictly greater only: ties and NaN keep the earlier fused place.
  std::size_t first = 0;
  for (std::size_t i = 1; i < count; ++i)
    if (relevance[i] > relevance[first]) first = i;
  std::vector<std::uint8_t> selected(count, 0);
  order.reserve(target);
  order.push_back(first);
  selected[first] = 1;
  if (target == 1) return order;

  // Holds, for each unselected candidate, its highest similarity to any pick so far. After the
  // first pick that is simply the similarity to it, so nothing is skipped and every entry gets a
  // value.
  std::vector<double> redundancy(count);
  const std::vector<std::uint8_t> none(count, 0);
  ORV_CHECK(cosines.to_candidate(first, none, redundancy));
  std::vector<double> similarity(count);
  while (order.size() < target) {
    ORV_CHECK(check_cancel(cancel));
    std::optional<std::size_t> best;
    double best_score = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (selected[i] != 0) continue;
      // With lambda 0.5, relevance 0.9 and redundancy 0.8 score 0.05, while relevance 0.6 and
      // redundancy 0.1 score 0.25. The less relevant but more distinct candidate wins.
      const double score = relevance[i] * lambda - redundancy[i] * mu;
      // The first unselected candidate is taken whatever its score, so a pick exists even if every
      // score is NaN. After that only a strictly greater score replaces it, and equal scores keep
      // the lower index.
      if (!best || score > best_score) {
        best = i;
        best_score = score;
      }
    }
    if (!best) unreachable("unselected MMR candidate remains");
    order.push_back(*best);
    selected[*best] = 1;
    // Leaves before the similarities to the last pick are computed, since no further round would
    // use them.
    if (order.size() == target) break;
    ORV_CHECK(cosines.to_candidate(*best, selected, similarity));
    // Only the newest pick can raise the maximum, so earlier picks need no second comparison. A
    // redundancy of 0.3 becomes 0.7 when the new similarity is 0.7, and stays 0.3 when it is 0.1.
    for (std::size_t i = 0; i < count; ++i) {
      if (selected[i] != 0) continue;
      // A NaN on either side never wins.
      if (std::isnan(redundancy[i]) || similarity[i] > redundancy[i]) {
        if (!std::isnan(similarity[i])) redundancy[i] = similarity[i];
      }
    }
  }
  return order;
}

}  // namespace

// Returns indexes into vectors in the order picked, without repeats and at most min(k, count) of
// them. The order is the same on either road, so the choice between them affects speed only.
Result<std::vector<std::size_t>, MemoryError> mmr_order(
    std::span<const std::span<const float>> vectors, std::span<const float> query,
    float lambda_mult, std::uint64_t k, const CancelTokenRef& cancel) {
  if (vectors.empty() || k == 0) return std::vector<std::size_t>{};
  if (!PanelCosines::applies(vectors, query))
    return mmr_order_pairwise(vectors, query, lambda_mult, k, cancel);
  PanelCosines cosines(vectors, query, cancel);
  ORV_CHECK(cosines.prepare());
  return select_in_mmr_order(cosines, vectors.size(), lambda_mult, k, cancel);
}

Result<std::vector<std::size_t>, MemoryError> mmr_order_pairwise(
    std::span<const std::span<const float>> vectors, std::span<const float> query,
    float lambda_mult, std::uint64_t k, const CancelTokenRef& cancel) {
  // Checked here as well because this function can be called directly, and the selection loop
  // needs a candidate to start from.
  if (vectors.empty() || k == 0) return std::vector<std::size_t>{};
  const PairwiseCosines cosines(vectors, query, cancel);
  return select_in_mmr_order(cosines, vectors.size(), lambda_mult, k, cancel);
}

Result<std::vector<UnsealedAtom>, MemoryError> mmr_select(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::vector<UnsealedAtom> hits, float lambda_mult, std::span<const float> query,
    std::uint64_t k, const CancelTokenRef& cancel, const KeptVectors* kept) {
  std::vector<UnsealedAtom> selected;
  if (k == 0 || hits.empty()) return selected;
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const UnsealedAtom& hit : hits) ids.push_back(hit.id);

  // Declared at function level so that the registered uses last until the selection is returned.
  // Plaintext regions have no atom keys to hold and leave it empty.
  std::optional<AtomUseGuard> held;
  if (attachment.encrypted()) {
    held.emplace(ORV_TRY(hold_live_candidates(memory, region, attachment, ids)));
    ORV_CHECK(check_cancel(cancel));
  }
  // Kept vectors serve plaintext regions only; an encrypted region reads its sealed rows even when
  // kept ones are passed.
  VectorMap vectors =
      kept != nullptr && !attachment.encrypted()
          ? ORV_TRY(take_kept_vectors(region, attachment, ids, *kept, cancel))
          : ORV_TRY(read_vectors(memory, region, attachment, ids, cancel));
  ORV_CHECK(check_cancel(cancel));

  // Candidates in fused order; a repeated id keeps its first place only.
  std::vector<UnsealedAtom> candidates;
  std::vector<WipingVector<float>> candidate_vectors;
  for (UnsealedAtom& hit : hits) {
    // Taking a vector also erases its entry, which is how a repeated id loses its later places.
    // Hits 7, 3, 7, 9 with no vector for 9 leave candidates 7 and 3.
    auto found = vectors.find(hit.id);
    if (found == vectors.end()) continue;
    // Both lists grow together, so candidate_vectors[i] belongs to candidates[i]. The indexes from
    // mmr_order depend on this.
    candidate_vectors.push_back(std::move(found->second));
    vectors.erase(found);
    candidates.push_back(std::move(hit));
  }
  hits.clear();
  if (candidates.empty()) {
    ORV_CHECK(check_cancel(cancel));
    return selected;
  }
  // The views point into candidate_vectors, which must not change until the order has been
  // computed.
  std::vector<std::span<const float>> views(candidate_vectors.begin(), candidate_vectors.end());
  const std::vector<std::size_t> order = ORV_TRY(mmr_order(views, query, lambda_mult, k, cancel));
  selected.reserve(order.size());
  // Moving out by index is sound because no index appears twice in the order. Candidates that were
  // not picked are released on return.
  for (std::size_t index : order) selected.push_back(std::move(candidates[index]));
  ORV_CHECK(check_cancel(cancel));
  return selected;
}

}  // namespace orvanta::mem
