// Graph expansion: the breadth-first walk along typed edges of memory_edges
// from a recall's ranked hits (the seeds) to the region-local live atoms they
// reach, with the hop count of each; the level primitive it is made of, which
// the cycle check of Memory::link shares; and the ordering of the hits the
// expansion readers make of what was reached.
//
// Layer: mem. Everything runs on the caller's connection, inside the
// caller's pin of the region and its transaction; nothing here locks.
// Liveness is tested per atom at the moment its query runs, at the current
// time taken once per expand_graph and once per walk_edges.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edge_kind.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

struct GraphExpand;

// The engine's bound on one expansion's (or one cycle check's) edge rows and
// accepted atoms.
inline constexpr std::uint64_t kGraphWorkLimit = 100000;

// The counters shared by every level of one walk.
struct WalkLimits {
  std::uint64_t edges_read = 0;                  // edge rows read so far, whatever their kind
  std::uint64_t edge_limit = kGraphWorkLimit;    // edge rows that may be read
  std::uint64_t nodes_accepted = 0;              // live destinations accepted so far
  std::uint64_t node_limit = kGraphWorkLimit;    // destinations that may be accepted
};

// The table a walk reads: the region's atom table, and the core whose atom
// key store decides liveness when the table is encrypted.
struct WalkTable {
  AtomTableRef table;
  DatabaseCore& core;
};

// Atom id -> hop count (at least 1) of the atoms an expansion reached; the
// seeds are never in it.
using ExpansionMap = std::unordered_map<std::int64_t, std::uint64_t>;

// The rows a walk reads of the atoms it tests, for a reader that wants the
// same columns of the atoms reached: `columns` (id first), with expires_at
// at `expires_at` and, on an encrypted table, key_slot and key_gen at
// `key_slot` and the next.
struct WalkRows {
  std::string_view columns;
  std::size_t expires_at = 0;
  std::size_t key_slot = 0;
  // Reached atom id -> its row as the walk read it; filled only on the
  // frontier-read road (`filled`), else the reader reads the rows itself.
  std::unordered_map<std::int64_t, sql::Row> rows;
  bool filled = false;
};

// The atoms reached from `seeds` within `expand.depth` hops along edges of
// `expand.edge_kinds` (every kind when empty), each at its smallest hop
// count. Only live seeds are walked from. WorkLimitExceeded "graph
// expansion" when more than `expand.max_nodes` (itself at most 100000)
// live atoms would be accepted, "graph edge inspection" when more than
// 100000 edge rows would be read: never a truncated answer. Depth 0 runs no
// query. With `rows`, every atom tested is read with its columns, and a
// source whose row the walk already holds is tested on that row instead of
// read again: the caller must hold one transaction over the walk.
Result<ExpansionMap, MemoryError> expand_graph(sql::session::Connection& connection,
                                               const WalkTable& table,
                                               std::span<const std::int64_t> seeds,
                                               const GraphExpand& expand,
                                               const CancelTokenRef& cancel,
                                               WalkRows* rows = nullptr);

// The filled rows whose atom is unexpired at `now`, ascending by id, as
// select_unexpired_rows would read them in the same transaction; `rows` is
// left empty.
Result<std::vector<sql::Row>, MemoryError> unexpired_walk_rows(WalkRows& rows, std::int64_t now);

// One level: the live region atoms not in `visited` that an edge of one of
// `kinds` (any kind when empty) leads to from a live atom of `frontier`,
// ascending. Every edge row read counts against `limits.edge_limit`, every
// accepted live destination against `limits.node_limit`; the sources go in
// frontier order, so the budget that fails first is the one a walk of one
// source at a time would meet. The frontier's liveness and its destinations'
// are read by one id list each, the edges by one cached statement per live
// source.
Result<std::vector<std::int64_t>, MemoryError> walk_edges(
    sql::session::Connection& connection, const WalkTable& table,
    std::span<const std::int64_t> frontier, const std::unordered_set<std::int64_t>& visited,
    std::span<const EdgeKind> kinds, WalkLimits& limits, const CancelTokenRef& cancel);

// Turns the frontier reads off (process-wide): each level then asks per
// source and per followed edge, the general road tests hold the batched
// reads against. On by default.
void set_frontier_reads_enabled(bool on) noexcept;
bool frontier_reads_enabled() noexcept;

// One reached atom as read back, with its hop count.
using ExpandedHit = std::pair<std::uint64_t, UnsealedAtom>;

// The hits ordered by hop count, then id, each carrying its hop count as
// its graph depth.
Result<std::vector<UnsealedAtom>, MemoryError> order_expanded_hits(
    std::vector<ExpandedHit> records, const CancelTokenRef& cancel);

}  // namespace orvanta::mem
