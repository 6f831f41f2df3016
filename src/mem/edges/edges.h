// Typed edges between atoms: memory_edges holds at most one edge of each
// kind per ordered (src_id, dst_id) pair, with its weight and optional
// evidence (JSONB, NULL when absent).
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/edges/edge_kind.h"
#include "mem/memory_error.h"
#include "sql/json/json_value.h"
#include "sql/value/value.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

struct RegionAttachment;

// One edge as read back.
struct Edge {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  float weight = 0;                       // finite; a stored NULL reads 0.0
  std::optional<sql::JsonValue> evidence;  // absent when the column is NULL
};

// A condition on one endpoint column.
struct IdFilter {
  enum class Kind : std::uint8_t {
    Any,    // no condition
    One,    // equal to `id`
    AnyOf,  // one of `ids` (repeats harmless); an empty list matches nothing
  };
  Kind kind = Kind::Any;
  std::int64_t id = 0;
  std::vector<std::int64_t> ids;

  static IdFilter any() { return {}; }
  static IdFilter one(std::int64_t id) { return {Kind::One, id, {}}; }
  static IdFilter any_of(std::vector<std::int64_t> ids) { return {Kind::AnyOf, 0, std::move(ids)}; }
};

// A position in (src, dst, kind name) order.
struct EdgeCursor {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
};

// One page of Memory::edge_page: `next` is present exactly when more edges
// follow, and then names the last edge of the page.
struct EdgePage {
  std::vector<Edge> edges;
  std::optional<EdgeCursor> next;
};

// An edge as (src, dst), the form provenance listings take.
using EdgePair = std::pair<std::int64_t, std::int64_t>;

// The most pairs Memory::region_edge_page lists: one more than the engine's
// work limit of 10000, so that a caller can tell that the set was cut.
inline constexpr std::uint64_t kRegionEdgePageLimit = 10001;

// The arguments of Memory::fetch_edges.
struct EdgeQuery {
  IdFilter src;
  IdFilter dst;
  std::optional<EdgeCursor> after;  // only edges strictly after it
  std::uint64_t limit = 1000;       // the most edges returned
  std::optional<EdgeKind> kind;     // only this kind
};

// Appends the filter's parameters (numbered after those in `params`) and its
// condition on `column`. False when the filter matches nothing (an empty
// AnyOf); nothing is appended then.
Result<bool, MemoryError> edge_filter_sql(const IdFilter& filter, std::string_view column,
                                          std::vector<sql::Value>& params,
                                          std::vector<std::string>& conditions,
                                          const CancelTokenRef& cancel);

// The region's live edges matching `query`, in (src, dst, kind name) order,
// read in keyset pages, each page a query of its own outside any
// transaction. On an encrypted region a page holds at least 64 rows and an
// edge whose endpoint key is no longer live is skipped (and not counted);
// the caller holds the key-lifecycle lock then. Each edge's evidence is
// charged to the Rows budget.
Result<std::vector<Edge>, MemoryError> query_edges(DatabaseCore& core,
                                                   sql::session::Connection& connection,
                                                   const RegionAttachment& attachment,
                                                   const EdgeQuery& query,
                                                   const CancelTokenRef& cancel);

// Charges the edges' evidence (none costs nothing) to the result budget in
// order, up to the first edge it cannot hold: how many it holds.
std::size_t charge_held_evidence(std::span<const Edge> edges);

// The same walk reading only (src, dst) of each edge: neither weight nor
// evidence is read or charged.
Result<std::vector<EdgePair>, MemoryError> query_region_edge_page(
    DatabaseCore& core, sql::session::Connection& connection, const RegionAttachment& attachment,
    const EdgeQuery& query, const CancelTokenRef& cancel);

// Writes the edge, or gives an existing edge of the same (src, dst, kind) the
// new weight and evidence (absent evidence stores NULL), inside whatever
// transaction the connection has open. "evidence_ref not serializable: {}"
// when the evidence cannot be written as JSON text.
Result<void, MemoryError> upsert_edge(sql::session::Connection& connection, std::int64_t src,
                                      std::int64_t dst, EdgeKind kind,
                                      const sql::JsonValue* evidence, float weight);

}  // namespace orvanta::mem
