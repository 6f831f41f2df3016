// Memory::edge_page: fetch_edges one page at a time, with the keyset cursor
// of the next page; a page ends early before the edge whose evidence the
// result budget cannot hold.
#include <limits>

#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mem {

Result<EdgePage, MemoryError> Memory::edge_page(std::string_view region, const IdFilter& src,
                                                const IdFilter& dst, std::optional<EdgeKind> kind,
                                                const std::optional<EdgeCursor>& after,
                                                std::uint64_t page_size) {
  EdgePage page;
  if (page_size == 0) return page;
  // One edge past the page tells whether another page follows; that limit
  // must fit the statement's signed 64-bit LIMIT.
  if (page_size >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(invalid("edge fetch limit out of range"));
  EdgeQuery query;
  query.src = src;
  query.dst = dst;
  query.kind = kind;
  query.after = after;
  query.limit = page_size + 1;
  page.edges = ORV_TRY(fetch_edges(region, query));
  bool more = page.edges.size() > page_size;
  if (more) page.edges.resize(page_size);
  // The page ends before the first edge whose evidence the result budget
  // cannot hold, and holds one edge at least, so paging moves on.
  const std::size_t kept = charge_held_evidence(page.edges);
  if (kept == 0 && !page.edges.empty()) {
    const Edge& first = page.edges.front();
    ORV_CHECK(read_limits::charge_json(BudgetStack::Results, &*first.evidence));
  }
  if (kept < page.edges.size()) {
    page.edges.resize(kept);
    more = true;
  }
  if (more) {
    const Edge& last = page.edges.back();
    page.next = EdgeCursor{last.src, last.dst, last.kind};
  }
  return page;
}

std::size_t charge_held_evidence(std::span<const Edge> edges) {
  std::size_t held = 0;
  for (; held < edges.size(); ++held) {
    const Edge& edge = edges[held];
    if (!read_limits::charge_json(BudgetStack::Results, edge.evidence ? &*edge.evidence : nullptr))
      break;
  }
  return held;
}

}  // namespace orvanta::mem
