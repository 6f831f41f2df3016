// Listing a region's typed edges: the keyset-paged reader and
// Memory::fetch_edges.
#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;

// Encrypted pages read at least this many rows, so that pages whose rows
// are dropped for erased keys still move quickly.
constexpr std::uint64_t kMinSealedPage = 64;
constexpr std::uint64_t kMaxReserved = 1024;

// The columns of a page row: the edge (a pair walk reads only its first
// three), then on an encrypted region each endpoint's (id, key_slot,
// key_gen), from the key column on.
enum EdgeColumn : std::size_t { kSrc, kDst, kKind, kWeight, kEvidence };
constexpr std::size_t kPairKeys = 3;
constexpr std::size_t kEdgeKeys = 5;

std::string param_ref(std::vector<Value>& params, Value value) {
  params.push_back(std::move(value));
  return fmt::format("${}", params.size());
}

// The base of every page's statement.
struct PageBase {
  std::vector<Value> params;
  std::vector<std::string> conditions;
};

// A page position as stored: the kind as its text.
struct StoredCursor {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  std::string kind;
};

Result<StoredCursor, MemoryError> cursor_of(const sql::Row& row) {
  StoredCursor cursor;
  cursor.src = ORV_TRY(expect_integer(row[kSrc]));
  cursor.dst = ORV_TRY(expect_integer(row[kDst]));
  cursor.kind = std::string(ORV_TRY(expect_text(row[kKind])));
  return cursor;
}

// The keyset condition: strictly after (src, dst, kind name).
std::string after_condition(std::vector<Value>& params, const StoredCursor& cursor) {
  const std::string a = param_ref(params, Value::integer(cursor.src));
  const std::string b = param_ref(params, Value::integer(cursor.dst));
  const std::string c = param_ref(params, Value::text(cursor.kind));
  return fmt::format(
      "(e.src_id > {0} OR (e.src_id = {0} AND e.dst_id > {1}) OR (e.src_id = {0} "
      "AND e.dst_id = {1} AND e.kind > {2}))",
      a, b, c);
}

// Which rows of an encrypted page keep both endpoint keys live: one key
// store read for the whole page.
Result<std::vector<bool>, MemoryError> rows_with_live_keys(DatabaseCore& core,
                                                           std::span<const sql::Row> rows,
                                                           std::size_t first_key,
                                                           const CancelTokenRef& cancel) {
  std::vector<AtomKeyRef> refs;
  refs.reserve(rows.size() * 2);
  for (const sql::Row& row : rows) {
    ORV_CHECK(check_cancel(cancel));
    if (row.size() < first_key + 6) return std::unexpected(invalid("unexpected edge row shape"));
    for (std::size_t at : {first_key, first_key + 3}) {
      const std::int64_t id = ORV_TRY(expect_integer(row[at]));
      refs.push_back(ORV_TRY(decode_atom_key_row(id, row[at + 1], row[at + 2])));
    }
  }
  const std::vector<std::uint8_t> live = ORV_TRY(read_atom_key_slots(core, refs));
  std::vector<bool> keep(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keep[i] = live[2 * i] != 0 && live[2 * i + 1] != 0;
  return keep;
}

Result<Edge, MemoryError> decode_edge(const sql::Row& row) {
  if (row.size() < 5) return std::unexpected(invalid("unexpected edge row shape"));
  Edge edge;
  if (!row[kEvidence].is_null()) {
    edge.evidence = ORV_TRY(decode_stored_payload(row[kEvidence]));
    ORV_CHECK(read_limits::charge_json(BudgetStack::Rows, &*edge.evidence));
  }
  edge.src = ORV_TRY(expect_integer(row[kSrc]));
  edge.dst = ORV_TRY(expect_integer(row[kDst]));
  edge.kind = ORV_TRY(parse_edge_kind(ORV_TRY(expect_text(row[kKind]))));
  edge.weight = ORV_TRY(decode_stored_f32(row[kWeight]));
  return edge;
}

// Walks the region's live edges matching `query` in keyset pages, each page
// a query of its own, handing each kept row to `take` until it answers true
// (enough) or the edges run out. `first_key` is the width of the edge part
// of a row: kPairKeys reads only the endpoints and the kind.
template <class Take>
Result<void, MemoryError> walk_edge_pages(DatabaseCore& core, sql::session::Connection& connection,
                                          const RegionAttachment& attachment,
                                          const EdgeQuery& query, std::size_t first_key,
                                          const CancelTokenRef& cancel, Take&& take) {
  if (query.limit == 0) return check_cancel(cancel);
  PageBase base;
  base.params = {Value::integer(attachment.region_id), Value::timestamp(now_micros())};
  base.conditions = {"s.region_id = $1", "d.region_id = $1",
                     "(s.expires_at IS NULL OR s.expires_at > $2)",
                     "(d.expires_at IS NULL OR d.expires_at > $2)"};
  const bool src_matches =
      ORV_TRY(edge_filter_sql(query.src, "e.src_id", base.params, base.conditions, cancel));
  const bool dst_matches =
      ORV_TRY(edge_filter_sql(query.dst, "e.dst_id", base.params, base.conditions, cancel));
  if (!src_matches || !dst_matches) return check_cancel(cancel);
  if (query.kind)
    base.conditions.push_back("e.kind = " +
                              param_ref(base.params, Value::text(edge_kind_name(*query.kind))));
  const bool sealed = attachment.encrypted();
  const std::string columns = fmt::format(
      "{}{}",
      first_key == kPairKeys ? "e.src_id, e.dst_id, e.kind"
                             : "e.src_id, e.dst_id, e.kind, e.weight, CAST(e.evidence_ref AS TEXT)",
      sealed ? ", s.id, s.key_slot, s.key_gen, d.id, d.key_slot, d.key_gen" : "");
  const std::uint64_t page_size = sealed ? std::max(query.limit, kMinSealedPage) : query.limit;
  if (page_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(invalid("edge fetch limit out of range"));

  std::optional<StoredCursor> cursor;
  if (query.after)
    cursor = StoredCursor{query.after->src, query.after->dst,
                          std::string(edge_kind_name(query.after->kind))};
  while (true) {
    ORV_CHECK(check_cancel(cancel));
    std::vector<Value> params = base.params;
    std::vector<std::string> conditions = base.conditions;
    if (cursor) conditions.push_back(after_condition(params, *cursor));
    const std::string limit =
        param_ref(params, Value::integer(static_cast<std::int64_t>(page_size)));
    std::string where;
    for (const std::string& condition : conditions) {
      if (!where.empty()) where += " AND ";
      where += condition;
    }
    const sql::session::QueryResult page = ORV_TRY(query_rows(
        connection,
        fmt::format("SELECT {0} FROM memory_edges e JOIN {1} s ON s.id = e.src_id JOIN {1} d ON "
                    "d.id = e.dst_id WHERE {2} ORDER BY e.src_id, e.dst_id, e.kind LIMIT {3}",
                    columns, attachment.atom_table, where, limit),
        params));
    if (page.rows.empty()) break;
    // Taken before any row is looked at, so the next page starts after the
    // rows this one drops.
    cursor = ORV_TRY(cursor_of(page.rows.back()));
    std::vector<bool> keep(page.rows.size(), true);
    if (sealed) keep = ORV_TRY(rows_with_live_keys(core, page.rows, first_key, cancel));
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
      if (!keep[i]) continue;
      ORV_CHECK(check_cancel(cancel));
      if (ORV_TRY(take(page.rows[i]))) return {};
    }
    if (page.rows.size() < page_size) break;
  }
  return {};
}

// Cancellation before and after, the attachment, then `read` on a
// revalidated region (see with_revalidated_region); a statement stopped by
// the token fails like the checks do.
template <class Read>
Result<void, MemoryError> read_region_edges(Memory& memory, std::string_view region,
                                            const CancelTokenRef& cancel, Read&& read) {
  Result<void, MemoryError> done = [&]() -> Result<void, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    const std::string name = fold_region_name(region);
    const RegionAttachment attachment = ORV_TRY(memory.attachment(name));
    ORV_CHECK(with_revalidated_region(
        memory, name, attachment,
        [&](sql::session::Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
          return read(connection, attachment);
        }));
    return check_cancel(cancel);
  }();
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  return done;
}

}  // namespace

Result<bool, MemoryError> edge_filter_sql(const IdFilter& filter, std::string_view column,
                                          std::vector<Value>& params,
                                          std::vector<std::string>& conditions,
                                          const CancelTokenRef& cancel) {
  switch (filter.kind) {
    case IdFilter::Kind::Any:
      return true;
    case IdFilter::Kind::One:
      conditions.push_back(
          fmt::format("{} = {}", column, param_ref(params, Value::integer(filter.id))));
      return true;
    case IdFilter::Kind::AnyOf:
      break;
  }
  if (filter.ids.empty()) return false;
  std::string list;
  for (std::int64_t id : filter.ids) {
    ORV_CHECK(check_cancel(cancel));
    if (!list.empty()) list += ", ";
    list += param_ref(params, Value::integer(id));
  }
  conditions.push_back(fmt::format("{} IN ({})", column, list));
  return true;
}

Result<std::vector<Edge>, MemoryError> query_edges(DatabaseCore& core,
                                                   sql::session::Connection& connection,
                                                   const RegionAttachment& attachment,
                                                   const EdgeQuery& query,
                                                   const CancelTokenRef& cancel) {
  std::vector<Edge> edges;
  edges.reserve(static_cast<std::size_t>(std::min(query.limit, kMaxReserved)));
  ORV_CHECK(walk_edge_pages(core, connection, attachment, query, kEdgeKeys, cancel,
                            [&](const sql::Row& row) -> Result<bool, MemoryError> {
                              edges.push_back(ORV_TRY(decode_edge(row)));
                              return edges.size() >= query.limit;
                            }));
  return edges;
}

Result<std::vector<EdgePair>, MemoryError> query_region_edge_page(
    DatabaseCore& core, sql::session::Connection& connection, const RegionAttachment& attachment,
    const EdgeQuery& query, const CancelTokenRef& cancel) {
  std::vector<EdgePair> pairs;
  pairs.reserve(static_cast<std::size_t>(std::min(query.limit, kMaxReserved)));
  ORV_CHECK(walk_edge_pages(core, connection, attachment, query, kPairKeys, cancel,
                            [&](const sql::Row& row) -> Result<bool, MemoryError> {
                              pairs.push_back(
                                  {ORV_TRY(expect_integer(row[kSrc])),
                                   ORV_TRY(expect_integer(row[kDst]))});
                              return pairs.size() >= query.limit;
                            }));
  return pairs;
}

Result<std::vector<Edge>, MemoryError> Memory::fetch_edges(std::string_view region,
                                                           const EdgeQuery& query) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  std::vector<Edge> edges;
  ORV_CHECK(read_region_edges(
      *this, region, cancel,
      [&](sql::session::Connection& connection,
          const RegionAttachment& attachment) -> Result<void, MemoryError> {
        edges = ORV_TRY(query_edges(*core_, connection, attachment, query, cancel));
        return {};
      }));
  return edges;
}

Result<std::vector<EdgePair>, MemoryError> Memory::stored_edge_ends(std::string_view region,
                                                                   EdgeKind kind) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  std::vector<EdgePair> ends;
  ORV_CHECK(read_region_edges(
      *this, region, cancel,
      [&](sql::session::Connection& connection, const RegionAttachment&) -> Result<void, MemoryError> {
        const Value params[] = {Value::text(edge_kind_name(kind))};
        // The whole key is read: its columns are most of the row, which the
        // scan then hands over as the result row instead of copying two of
        // them into a new one.
        const sql::session::QueryResult rows = ORV_TRY(query_rows(
            connection,
            "SELECT src_id, dst_id, kind FROM memory_edges WHERE kind = $1 ORDER BY src_id, dst_id",
            params));
        ends.reserve(rows.rows.size());
        for (const sql::Row& row : rows.rows) {
          ORV_CHECK(check_cancel(cancel));
          if (row.size() < 2) return std::unexpected(invalid("unexpected edge row shape"));
          ends.emplace_back(ORV_TRY(expect_integer(row[0])), ORV_TRY(expect_integer(row[1])));
        }
        return {};
      }));
  return ends;
}

Result<std::vector<EdgePair>, MemoryError> Memory::region_edge_page(
    std::string_view region, std::span<const std::int64_t> ids) {
  EdgeQuery query;
  query.src = IdFilter::any_of(std::vector<std::int64_t>(ids.begin(), ids.end()));
  query.kind = EdgeKind::DerivedFrom;
  query.limit = kRegionEdgePageLimit;
  const CancelTokenRef cancel = core_->current_cancel_token();
  std::vector<EdgePair> pairs;
  ORV_CHECK(read_region_edges(
      *this, region, cancel,
      [&](sql::session::Connection& connection,
          const RegionAttachment& attachment) -> Result<void, MemoryError> {
        pairs = ORV_TRY(query_region_edge_page(*core_, connection, attachment, query, cancel));
        return {};
      }));
  return pairs;
}

}  // namespace orvanta::mem
