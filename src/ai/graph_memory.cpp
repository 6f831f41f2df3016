/*
 * Turns the graph's read requests into queries of the memory engine and passes its errors on
 * unchanged. Edge reads are paged: the cursor one page returns is handed back as `after` to get
 * the next.
 */
#include "ai/graph_memory.h"

#include <array>

#include "mem/engine.h"
#include "mem/maintenance_fetch.h"
#include "sql/value/sql_error.h"

namespace orvanta::ai::graph_memory {

Result<std::optional<mem::UnsealedAtom>, mem::MemoryError> fetch_one(mem::Memory& memory,
                                                                     std::string_view region,
                                                                     std::uint64_t id) {
  const std::array<std::int64_t, 1> ids = {engine_id(id)};
  std::vector<std::optional<mem::UnsealedAtom>> found = ORV_TRY(memory.fetch_by_ids(region, ids));
  // One id was asked for, so the answer is read from the first slot, which is empty when no atom
  // was found; front() relies on that slot being there.
  return std::move(found.front());
}

Result<std::vector<mem::UnsealedAtom>, mem::MemoryError> fetch_kind(mem::Memory& memory,
                                                                    std::string_view region,
                                                                    std::string_view kind,
                                                                    const sql::JsonValue* filter,
                                                                    std::uint64_t limit) {
  mem::FetchQuery query;
  query.kind = std::string(kind);
  // The filter is copied into the query, so the caller keeps its own. A null pointer leaves the
  // query without a payload filter.
  if (filter != nullptr) query.payload_filter = *filter;
  query.limit = limit;
  return memory.fetch(region, query);
}

Result<EdgePage, mem::MemoryError> edge_page(mem::Memory& memory, std::string_view region,
                                             const mem::IdFilter& src, const mem::IdFilter& dst,
                                             std::optional<mem::EdgeKind> kind,
                                             std::optional<mem::EdgeCursor> after,
                                             std::uint64_t page_size) {
  mem::EdgeQuery query;
  query.src = src;
  query.dst = dst;
  query.kind = kind;
  query.after = after;
  // The extra edge tells whether another page follows without a second query. With a page_size of
  // 2, three edges returned means more follow, while two or fewer means this is the last page and
  // `next` stays empty.
  query.limit = page_size + 1;
  EdgePage page;
  page.edges = ORV_TRY(memory.fetch_edges(region, query));
  if (page.edges.size() > page_size) {
    page.edges.resize(page_size);
    // The cursor names the last edge kept, not the extra one dropped, so the next page begins with
    // the dropped edge. page_size has to be at least 1, since back() needs an edge left after the
    // resize.
    const mem::Edge& last = page.edges.back();
    page.next = mem::EdgeCursor{last.src, last.dst, last.kind};
  }
  return page;
}

Result<void, mem::MemoryError> link(mem::Memory&, std::string_view, std::uint64_t, std::uint64_t,
                                    mem::EdgeKind) {
  return std::unexpected(mem::MemoryError(sql::SqlError(sql::SqlError::Unsupported{"typed edge links"})));
}

}  // namespace orvanta::ai::graph_memory
