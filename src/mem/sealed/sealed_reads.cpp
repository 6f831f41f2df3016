/*
 * Serves three reads of an encrypted region, each inside a with_revalidated_region callback. Two
 * of them hand a window sized from query.k to the sealed search and give back either candidates or
 * ranked hits. The third walks the graph from seed atoms, then fetches, opens, filters and orders
 * the atoms it reached. Each callback fills a local captured by reference, which is returned only
 * if the whole revalidated run succeeded.
 */
#include "mem/sealed/sealed_reads.h"

#include <algorithm>

#include "common/internal_error.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/edges/graph_walk.h"
#include "mem/engine.h"
#include "mem/recall/expansion_rows.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_driver.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/sealed/sealed_body.h"
#include "mem/sealed/sealed_window.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

// The columns read for each reached atom; key_slot and key_gen are 7 and 8.
constexpr std::string_view kExpansionColumns =
    "id, kind, sealed, immutable, created_at, confidence, expires_at, key_slot, key_gen, score";

// Positions in kExpansionColumns, so the two must change together. For example, importance = 9
// reads the last column, score. The sealed blob at 2 has no entry here because it is read and
// opened separately.
constexpr ExpansionColumns kSealedColumns{.kind = 1, .immutable = 3, .created_at = 4,
                                          .importance = 9, .confidence = 5, .expires_at = 6};

// One reached row as a hit, or none when its payload does not contain the
// filter (then nothing is charged and its plaintext is wiped).
Result<std::optional<UnsealedAtom>, MemoryError> open_expanded_row(
    const RegionAttachment& attachment, const sql::Row& row, const AtomKeyEntry& key,
    const sql::JsonValue* payload_filter) {
  UnsealedAtom hit;  // wipes whatever it holds on every exit
  // Decoding comes first because the unsealing below needs hit.id as well as the wrapped key.
  ORV_CHECK(decode_expansion_columns(row, kSealedColumns, hit));
  const std::span<const std::uint8_t> sealed = ORV_TRY(expect_blob(row[2]));
  UnsealedContent content =
      ORV_TRY(unseal_atom_row(attachment.atom_wrap_key->span(), key.wrapped_key, hit.id, sealed));
  // Swapping hands the plaintext over without leaving a second copy behind in content.
  std::swap(hit.text, content.text);
  std::swap(hit.payload, content.payload);
  if (payload_filter != nullptr && !json_contains(hit.payload, *payload_filter))
    return std::optional<UnsealedAtom>();
  // Kind, text and payload are charged only once the row is known to be kept. A refused charge is
  // returned as an error and ends the whole expansion; it does not skip the row.
  ORV_CHECK(read_limits::charge_atom(BudgetStack::Rows, hit.kind.size(), hit.text.size(),
                                     hit.payload));
  return std::optional<UnsealedAtom>(std::move(hit));
}

}  // namespace

Result<std::vector<RecallCandidate>, MemoryError> live_sealed_rows(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, const CancelTokenRef& cancel) {
  if (!attachment.encrypted()) unreachable("with_live_sealed_read on plaintext region");
  std::vector<RecallCandidate> candidates;
  ORV_CHECK(with_revalidated_region(
      memory, region, attachment,
      [&](sql::session::Connection& connection, LifecycleGuard* held) -> Result<void, MemoryError> {
        // The guard is dereferenced without a test, so the callback counts on being given one for
        // an encrypted region, which the check above established.
        const SealedWindowRequest request{memory, attachment, query, query_vector,
                                          connection, *held, cancel};
        candidates = ORV_TRY(sealed_candidates(request, candidate_window(query.k)));
        return {};
      }));
  return candidates;
}

// Same path as live_sealed_rows, but the ranker goes down into the search and finished hits come
// back. An empty optional from sealed_hits is passed on unchanged, so callers must tell it apart
// from both an error and an empty list.
Result<std::optional<std::vector<UnsealedAtom>>, MemoryError> live_sealed_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, const HitRanker& rank,
    const CancelTokenRef& cancel) {
  if (!attachment.encrypted()) unreachable("with_live_sealed_read on plaintext region");
  std::optional<std::vector<UnsealedAtom>> hits;
  ORV_CHECK(with_revalidated_region(
      memory, region, attachment,
      [&](sql::session::Connection& connection, LifecycleGuard* held) -> Result<void, MemoryError> {
        const SealedWindowRequest request{memory, attachment, query, query_vector,
                                          connection, *held, cancel};
        hits = ORV_TRY(sealed_hits(request, candidate_window(query.k), rank));
        return {};
      }));
  return hits;
}

// Expands seeds into the atoms reachable from them. Cheap tests on the key and kind run before a
// row is opened, so rejected rows are never decrypted or charged.
Result<std::vector<UnsealedAtom>, MemoryError> sealed_recall_rows(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const std::int64_t> seeds, const GraphExpand& expand,
    const CancelTokenRef& cancel) {
  if (!attachment.encrypted()) unreachable("with_live_sealed_read on plaintext region");
  std::vector<UnsealedAtom> hits;
  ORV_CHECK(with_revalidated_region(
      memory, region, attachment,
      [&](sql::session::Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        // Tested inside the callback so that the region is revalidated even when there is nothing
        // to expand; the result is then an empty list.
        if (seeds.empty() || expand.depth == 0) return {};
        const WalkTable walk{atom_table_of(attachment), memory.core()};
        const ExpansionMap reached = ORV_TRY(expand_graph(connection, walk, seeds, expand, cancel));
        if (reached.empty()) return {};
        std::vector<std::int64_t> ids;
        ids.reserve(reached.size());
        for (const auto& [id, hops] : reached) ids.push_back(id);
        std::vector<sql::Row> rows;
        ORV_CHECK(select_unexpired_rows(connection, kExpansionColumns, walk.table, now_micros(),
                                        ids, rows));
        // keys runs parallel to rows: keys[i] belongs to rows[i], read from that row's slot and
        // generation columns.
        const std::vector<AtomKeyEntry> keys = ORV_TRY(collect_key_rows(memory.core(), rows, 7, 8));
        const sql::JsonValue* filter = query.payload_filter ? &*query.payload_filter : nullptr;
        std::vector<ExpandedHit> records;
        records.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size() && i < keys.size(); ++i) {
          ORV_CHECK(check_cancel(cancel));
          if (rows[i].size() < 10) return std::unexpected(invalid("unexpected fetched row shape"));
          const std::int64_t id = ORV_TRY(expect_integer(rows[i][0]));
          // Looked up by the row's own id, since expired atoms drop out of the fetch and position
          // i need not match ids[i].
          const auto hops = reached.find(id);
          // No live key means the atom cannot be opened, so it is left out without failing the
          // read.
          if (keys[i].live == 0) continue;
          if (!kind_admitted(rows[i][1], query.kinds)) continue;
          std::optional<UnsealedAtom> hit =
              ORV_TRY(open_expanded_row(attachment, rows[i], keys[i], filter));
          if (!hit) continue;
          // The hop count travels with the hit for the ordering below: an atom reached at 2 hops
          // is recorded with 2, and one absent from the map counts as 1.
          records.emplace_back(hops == reached.end() ? 1 : hops->second, std::move(*hit));
        }
        hits = ORV_TRY(order_expanded_hits(std::move(records), cancel));
        return {};
      }));
  return hits;
}

}  // namespace orvanta::mem
