// Memory::edge_page: fetch_edges one page at a time, with the keyset cursor
// of the next page.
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
  if (page.edges.size() > page_size) {
    page.edges.resize(page_size);
    const Edge& last = page.edges.back();
    page.next = EdgeCursor{last.src, last.dst, last.kind};
  }
  ORV_CHECK(charge_edge_evidence(page.edges));
  return page;
}

Result<void, MemoryError> charge_edge_evidence(std::span<const Edge> edges) {
  for (const Edge& edge : edges)
    ORV_CHECK(read_limits::charge_json(BudgetStack::Results,
                                       edge.evidence ? &*edge.evidence : nullptr));
  return {};
}

}  // namespace orvanta::mem
