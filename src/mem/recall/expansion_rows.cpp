/*
 * Turns the atoms a graph walk reaches from the seeds into hits. The ids with their hop counts and
 * the stored rows come from one read-only transaction; the rows are decoded after it ends, still
 * inside the region callback. Each row passes the kind test, the payload filter and the budget
 * charge, and is joined by id to its hop count before the final ordering. An error at any of these
 * steps ends the read with no partial hits.
 */
#include "mem/recall/expansion_rows.h"

#include <algorithm>

#include "mem/atoms/live_atoms.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/edges/graph_walk.h"
#include "mem/engine.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/sealed/sealed_body.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;

// The columns read for each reached atom, in decoding order below.
constexpr std::string_view kExpansionColumns =
    "id, kind, CAST(payload AS TEXT), text_content, immutable, created_at, score, confidence, "
    "expires_at";

// Zero-based positions in kExpansionColumns, so the two have to change together. Positions 2
// (payload) and 3 (text) are absent because decode_expansion_row reads them by number.
constexpr ExpansionColumns kPlainColumns{.kind = 1, .immutable = 4, .created_at = 5,
                                         .importance = 6, .confidence = 7, .expires_at = 8};

// One reached row as a hit, or none when its payload does not contain the
// filter. Charged to the row budget once its texts are decoded.
Result<std::optional<UnsealedAtom>, MemoryError> decode_expansion_row(
    const sql::Row& row, const sql::JsonValue* payload_filter) {
  // Position 8, expires_at, is the highest one read, and the code below indexes the row without a
  // length check of its own.
  if (row.size() < 9) return std::unexpected(invalid("unexpected fetched row shape"));
  UnsealedAtom hit;  // wipes whatever it holds on every exit
  ORV_CHECK(decode_expansion_columns(row, kPlainColumns, hit));
  // The payload comes before the text so that a row the filter rejects costs neither a text decode
  // nor a budget charge.
  hit.payload = ORV_TRY(decode_stored_payload(row[2]));
  if (payload_filter != nullptr && !json_contains(hit.payload, *payload_filter))
    return std::optional<UnsealedAtom>();
  hit.text = ORV_TRY(decode_stored_text(row[3]));
  ORV_CHECK(read_limits::charge_atom(BudgetStack::Rows, hit.kind.size(), hit.text.size(),
                                     hit.payload));
  return std::optional<UnsealedAtom>(std::move(hit));
}

}  // namespace

bool kind_admitted(const Value& kind, std::span<const std::string> kinds) {
  // With no kinds listed even a non-text value passes here; it is left to expect_text in
  // decode_expansion_columns.
  if (kinds.empty()) return true;
  return kind.is(sql::TypeTag::Text) &&
         std::find(kinds.begin(), kinds.end(), kind.as_text()) != kinds.end();
}

Result<void, MemoryError> decode_expansion_columns(std::span<const Value> row,
                                                   const ExpansionColumns& at, UnsealedAtom& hit) {
  // The row's length is not checked here: the caller must have made sure that it reaches the
  // largest position in `at`.
  hit.id = ORV_TRY(expect_integer(row[0]));
  hit.importance = ORV_TRY(decode_stored_f32(row[at.importance]));
  hit.confidence = ORV_TRY(decode_stored_f32(row[at.confidence]));
  hit.created_at = ORV_TRY(decode_stored_timestamp(row[at.created_at]));
  hit.expires_at = ORV_TRY(decode_nullable_timestamp(row[at.expires_at]));
  hit.immutable = ORV_TRY(decode_stored_flag(row[at.immutable]));
  hit.kind = std::string(ORV_TRY(expect_text(row[at.kind])));
  return {};
}

Result<std::vector<UnsealedAtom>, MemoryError> plaintext_expansion_rows(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::span<const std::string> kinds, const sql::JsonValue* payload_filter,
    std::span<const std::int64_t> seeds, const GraphExpand& expand, const CancelTokenRef& cancel) {
  std::vector<UnsealedAtom> hits;
  ORV_CHECK(with_revalidated_region(
      memory, region, attachment,
      [&](sql::session::Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        // Tested inside the callback, so the region is revalidated even when there is nothing to
        // walk.
        if (seeds.empty() || expand.depth == 0) return {};
        const WalkTable walk{atom_table_of(attachment), memory.core()};
        std::vector<sql::Row> rows;
        ExpansionMap reached;
        // One snapshot for the walk and the read of what it reached.
        ORV_CHECK(run_transaction(
            connection,
            [&]() -> Result<void, MemoryError> {
              WalkRows walked{kExpansionColumns, kPlainColumns.expires_at, 0, {}, false};
              reached = ORV_TRY(expand_graph(connection, walk, seeds, expand, cancel, &walked));
              // The walk may have gathered the rows itself, and then they only need the expiry
              // filter. Otherwise the reached ids are read by a second query in the same
              // transaction.
              if (walked.filled) {
                rows = ORV_TRY(unexpired_walk_rows(walked, now_micros()));
                return {};
              }
              std::vector<std::int64_t> ids;
              ids.reserve(reached.size());
              for (const auto& [id, hops] : reached) ids.push_back(id);
              return select_unexpired_rows(connection, kExpansionColumns, walk.table,
                                           now_micros(), ids, rows);
            },
            "BEGIN READ ONLY"));
        std::vector<ExpandedHit> records;
        records.reserve(rows.size());
        for (const sql::Row& row : rows) {
          ORV_CHECK(check_cancel(cancel));
          // Guards only row[1], the kind; the full width is checked in decode_expansion_row.
          // Testing the kind first spares decoding the rows it rules out.
          if (row.size() < 2) return std::unexpected(invalid("unexpected fetched row shape"));
          // The request's kinds admit expanded atoms too.
          if (!kind_admitted(row[1], kinds)) continue;
          std::optional<UnsealedAtom> hit = ORV_TRY(decode_expansion_row(row, payload_filter));
          if (!hit) continue;
          // A row whose id is not in the walk's map has no hop count to be ordered by, so it is
          // left out.
          const auto hops = reached.find(hit->id);
          if (hops == reached.end()) continue;
          records.emplace_back(hops->second, std::move(*hit));
        }
        hits = ORV_TRY(order_expanded_hits(std::move(records), cancel));
        return {};
      }));
  return hits;
}

}  // namespace orvanta::mem
