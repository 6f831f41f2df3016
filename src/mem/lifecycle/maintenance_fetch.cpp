/*
 * Reads a region's atoms by query, from plaintext rows or by unsealing encrypted ones.
 * fetch_region calls read_region, which takes the key-lifecycle lock, resolves the region and its
 * key, and lets fetch choose the path by whether a key is present. Plaintext regions are filtered
 * by SQL in one statement; encrypted ones are walked in keyset pages, where the payload filter can
 * only run after unsealing. Both paths return atoms in ascending id order, also when the newest
 * are asked for.
 */
#include "mem/lifecycle/maintenance_fetch.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/database_core.h"
#include "crypto/key_wrap.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/kept_kind_rows.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/json_checks.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/region_rows.h"
#include "mem/regions/regions.h"
#include "mem/sealed/sealed_body.h"
#include "mem/sql_limit.h"
#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// The most rows one sealed statement asks for, and the cap on the room reserved for atoms up
// front.
constexpr std::uint64_t kPageRows = 4096;

// Columns of the sealed read.
struct SealedColumn {
  // Positions in the select list kSealedAtomColumns, so both must change together.
  enum : std::size_t {
    kId,
    kKind,
    kSealed,
    kScore,
    kConfidence,
    kImmutable,
    kCreatedAt,
    kExpiresAt,
    kKeySlot,
    kKeyGen
  };
};
// Pins only the two key columns to the positions shared with other code; a shift among the columns
// before them that keeps these two in place goes unnoticed here.
static_assert(SealedColumn::kKeySlot == kSealedKeySlotColumn &&
              SealedColumn::kKeyGen == kSealedKeyGenColumn);

// A WHERE clause built condition by condition, each taking the next
// parameter number after $1.
struct Conditions {
  std::string text;
  std::vector<Value> params;

  // The value is pushed first, so the new size is its parameter number: with the region id already
  // held as $1, adding " AND kind = ${}" yields " AND kind = $2". The region id must be pushed
  // before the first call, or the numbers start at $1 and clash with it.
  void add(std::string_view condition, Value value) {
    params.push_back(std::move(value));
    text += fmt::format(fmt::runtime(condition), params.size());
  }
};

// Key entries of one page, by the paging's rule.
Result<std::vector<Result<AtomKeyEntry, MemoryError>>, MemoryError> page_keys(
    DatabaseCore& core, std::span<const sql::Row> rows, SealedPaging paging) {
  // Keeps a result per row, so an entry that cannot be read fails the fetch only when the walk
  // reaches that row. The other paging fails the whole page at once.
  if (paging == SealedPaging::Maintenance)
    return read_key_entries_per_row(core, rows, SealedColumn::kKeySlot, SealedColumn::kKeyGen);
  std::vector<AtomKeyEntry> entries =
      ORV_TRY(collect_key_rows(core, rows, SealedColumn::kKeySlot, SealedColumn::kKeyGen));
  std::vector<Result<AtomKeyEntry, MemoryError>> out;
  out.reserve(entries.size());
  for (AtomKeyEntry& entry : entries) out.emplace_back(entry);
  return out;
}

}  // namespace

// The check runs before the text is made, so a filter that JSONB cannot hold is reported under its
// own name instead of as a failed statement.
Result<std::string, MemoryError> payload_filter_text(const sql::JsonValue& filter) {
  ORV_CHECK(check_jsonb_representable(filter, "payload_filter"));
  return compact_json_text(filter, "payload_filter");
}

// Takes the text and payload by reference so that a refused charge can wipe them in place; after
// an error the caller holds nothing readable in them.
Result<void, MemoryError> charge_fetched_text(std::uint64_t kind_len, std::string& text,
                                              sql::JsonValue& payload) {
  Result<void, MemoryError> charged =
      read_limits::charge_atom(BudgetStack::Rows, kind_len, text.size(), payload);
  if (!charged) {
    wipe_string(text);
    wipe_json(payload);
  }
  return charged;
}

// Turns one sealed row into an atom, or into an empty optional when the payload does not match the
// filter. An empty result is thus no error, and the caller goes on to the next row.
Result<std::optional<UnsealedAtom>, MemoryError> decode_sealed_atom_row(
    std::span<const Value> row, std::int64_t id, const AtomKeyEntry& key,
    KeyUnwrapper& atom_wrap_key, const sql::JsonValue* payload_filter) {
  using C = SealedColumn;
  const std::span<const std::uint8_t> sealed = ORV_TRY(expect_blob(row[C::kSealed]));
  UnsealedContent content = ORV_TRY(unseal_atom_row(atom_wrap_key, key.wrapped_key, id, sealed));
  // Tested before the atom is built, so an atom that does not match is never charged to the row
  // budget.
  if (payload_filter != nullptr && !json_contains(content.payload, *payload_filter))
    return std::optional<UnsealedAtom>();
  UnsealedAtom atom;  // wipes what it holds on every exit
  atom.id = id;
  atom.kind = std::string(ORV_TRY(expect_text(row[C::kKind])));
  atom.text = std::move(content.text);
  atom.payload = std::move(content.payload);
  ORV_TRY(charge_fetched_text(atom.kind.size(), atom.text, atom.payload));
  atom.importance = ORV_TRY(decode_stored_f32(row[C::kScore]));
  atom.confidence = ORV_TRY(decode_stored_f32(row[C::kConfidence]));
  atom.created_at = ORV_TRY(decode_stored_timestamp(row[C::kCreatedAt]));
  atom.expires_at = ORV_TRY(decode_nullable_timestamp(row[C::kExpiresAt]));
  atom.immutable = ORV_TRY(decode_stored_flag(row[C::kImmutable]));
  return std::optional<UnsealedAtom>(std::move(atom));
}

// Walks the ids from a cursor until `limit` atoms are held or the table runs out. The current time
// is read once for the query, so all pages judge expiry at the same moment. Rows that are not live
// or fail the filter do not count towards the limit.
Result<std::vector<UnsealedAtom>, MemoryError> fetch_sealed_pages(
    DatabaseCore& core, const FetchQuery& query, Connection& connection, std::int64_t region_id,
    std::string_view table, KeyView atom_wrap_key, const CancelTokenRef& cancel,
    SealedPaging paging) {
  Conditions where;
  where.params.push_back(Value::integer(region_id));
  if (query.kind) where.add(" AND kind = ${}", Value::text(*query.kind));
  if (query.created_from) where.add(" AND created_at >= ${}", Value::timestamp(*query.created_from));
  if (query.created_before)
    where.add(" AND created_at < ${}", Value::timestamp(*query.created_before));
  where.add(" AND (expires_at IS NULL OR expires_at > ${})", Value::timestamp(now_micros()));
  // Walking down from the top, after_id is a fixed lower bound; walking up, it needs no condition
  // because it is the first cursor.
  if (query.newest && query.after_id) where.add(" AND id > ${}", Value::integer(*query.after_id));
  // Cursor and page size take the last two numbers. With only a kind given, $1 is the region, $2
  // the kind, $3 the time, $4 the cursor and $5 the page size, found at indexes 3 and 4 of
  // `params`.
  const std::size_t cursor_param = where.params.size() + 1;
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE region_id = $1{} AND id {} ${} ORDER BY id {} LIMIT ${}",
      kSealedAtomColumns, table, where.text, query.newest ? "<" : ">", cursor_param, query.newest ? "DESC" : "ASC",
      cursor_param + 1);

  std::int64_t cursor = query.newest ? std::numeric_limits<std::int64_t>::max()
                                     : query.after_id.value_or(std::numeric_limits<std::int64_t>::min());
  const sql::JsonValue* filter = query.payload_filter ? &*query.payload_filter : nullptr;
  // A filter may reject almost every row, so pages are not cut to what is still missing: with
  // limit 1 that would cost a statement per row tried. Otherwise a limit of 5000 asks for 4096
  // rows and then, if all were live, 904.
  const bool full_pages =
      filter != nullptr || (paging == SealedPaging::Scan && query.newest);
  std::vector<Value> params = where.params;
  // Placeholders for the cursor and page size, set anew before each statement.
  params.push_back(Value());
  params.push_back(Value());
  KeyUnwrapper unwrapper(atom_wrap_key);
  std::vector<UnsealedAtom> atoms;
  // Room for a page up front: growing moves every atom held so far.
  atoms.reserve(std::min<std::uint64_t>(query.limit, kPageRows));
  while (atoms.size() < query.limit) {
    ORV_CHECK(check_cancel(cancel));
    const std::uint64_t page =
        full_pages ? kPageRows : std::min<std::uint64_t>(query.limit - atoms.size(), kPageRows);
    params[cursor_param - 1] = Value::integer(cursor);
    params[cursor_param] = Value::integer(static_cast<std::int64_t>(page));
    sql::session::QueryResult rows = ORV_TRY(query_rows(connection, sql, params));
    if (rows.rows.empty()) break;
    const std::size_t page_rows = rows.rows.size();
    std::vector<Result<AtomKeyEntry, MemoryError>> keys =
        ORV_TRY(page_keys(core, rows.rows, paging));
    for (std::size_t i = 0; i < rows.rows.size() && i < keys.size(); ++i) {
      ORV_CHECK(check_cancel(cancel));
      sql::Row& row = rows.rows[i];
      const std::int64_t id = ORV_TRY(expect_integer(row[SealedColumn::kId]));
      if (!keys[i]) return std::unexpected(std::move(keys[i]).error());
      // Moved before the row can be skipped: a full page without one usable atom must still
      // advance, or the same page would be read again without end.
      cursor = id;
      // An atom whose key entry is not live is left out rather than reported as an error.
      if (keys[i]->live != 1) continue;
      std::optional<UnsealedAtom> atom =
          ORV_TRY(decode_sealed_atom_row(row, id, *keys[i], unwrapper, filter));
      release_row(row);
      if (!atom) continue;
      atoms.push_back(std::move(*atom));
      if (atoms.size() >= query.limit) break;
    }
    // Fewer rows than asked for means the table is exhausted, which saves a last empty read. It
    // compares rows read, not atoms kept, as skipped rows say nothing about the end.
    if (page_rows < page) break;
  }
  // The newest were read from the highest id down. With ids 1 to 9 and limit 3, the walk meets 9,
  // 8, 7 and the caller gets 7, 8, 9.
  if (query.newest) std::reverse(atoms.begin(), atoms.end());
  return atoms;
}

// Returns undecoded rows, in descending id order when the newest are asked for; fetch_plain turns
// them round.
Result<std::vector<sql::Row>, MemoryError> MemoryMaintenance::plain_rows(
    const FetchQuery& query, Connection& connection, std::int64_t region_id,
    std::string_view table) {
  // A fetch of one kind in id order: from the atom table's tree, with what
  // earlier fetches kept of the subtrees met unchanged.
  const bool kind_only = query.kind && !query.payload_filter && !query.after_id &&
                         !query.created_from && !query.created_before && !query.newest;
  if (kind_only) {
    // An empty optional means the kept rows cannot answer, and the statement below runs instead.
    // An engaged but empty vector is a real answer.
    if (std::optional<std::vector<sql::Row>> rows = kept_kind_rows(
            connection, table, region_id, *query.kind, now_micros(), query.limit))
      return std::move(*rows);
  }
  Conditions where;
  where.params.push_back(Value::integer(region_id));
  if (query.kind) where.add(" AND kind = ${}", Value::text(*query.kind));
  // The database itself tests the payload, so LIMIT counts matching rows only and one statement is
  // enough, unlike the sealed walk.
  if (query.payload_filter)
    where.add(" AND payload @> CAST(${} AS JSONB)",
              Value::text(ORV_TRY(payload_filter_text(*query.payload_filter))));
  if (query.after_id) where.add(" AND id > ${}", Value::integer(*query.after_id));
  if (query.created_from) where.add(" AND created_at >= ${}", Value::timestamp(*query.created_from));
  if (query.created_before)
    where.add(" AND created_at < ${}", Value::timestamp(*query.created_before));
  where.add(" AND (expires_at IS NULL OR expires_at > ${})", Value::timestamp(now_micros()));
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE region_id = $1{} ORDER BY id {} LIMIT {}", kPlainAtomColumns,
      table, where.text, query.newest ? "DESC" : "ASC", limit_text(query.limit));
  sql::session::QueryResult rows = ORV_TRY(query_rows(connection, sql, where.params));
  // Reached only when the kept rows gave no answer; it passes on how many rows this kind returned.
  if (kind_only) note_kind_rows(connection, table, region_id, *query.kind, rows.rows.size());
  return std::move(rows.rows);
}

Result<std::vector<UnsealedAtom>, MemoryError> MemoryMaintenance::fetch_plain(
    const FetchQuery& query, Connection& connection, std::int64_t region_id,
    std::string_view table, const CancelTokenRef& cancel) {
  std::vector<sql::Row> rows = ORV_TRY(plain_rows(query, connection, region_id, table));
  std::vector<UnsealedAtom> atoms;
  atoms.reserve(rows.size());
  for (sql::Row& row : rows) {
    // Polled for each row, as decoding a large result can outlast the statement.
    ORV_CHECK(check_cancel(cancel));
    atoms.push_back(ORV_TRY(decode_atom_row(row)));
    release_row(row);
  }
  if (query.newest) std::reverse(atoms.begin(), atoms.end());
  return atoms;
}

Result<std::vector<UnsealedAtom>, MemoryError> MemoryMaintenance::fetch_encrypted(
    DatabaseCore& core, const FetchQuery& query, Connection& connection, std::int64_t region_id,
    std::string_view table, KeyView atom_wrap_key, const CancelTokenRef& cancel) {
  return fetch_sealed_pages(core, query, connection, region_id, table, atom_wrap_key, cancel,
                            SealedPaging::Maintenance);
}

Result<std::vector<UnsealedAtom>, MemoryError> MemoryMaintenance::fetch(
    DatabaseCore& core, const FetchQuery& query, Connection& connection, std::int64_t region_id,
    std::string_view table, const SecretKey32* atom_wrap_key, const CancelTokenRef& cancel) {
  // Must come before the key is looked at: read_region opens no key for a limit of 0, so an
  // encrypted region would otherwise be read as plaintext rows.
  if (query.limit == 0) return std::vector<UnsealedAtom>{};
  if (atom_wrap_key != nullptr)
    return fetch_encrypted(core, query, connection, region_id, table, atom_wrap_key->span(),
                           cancel);
  return fetch_plain(query, connection, region_id, table, cancel);
}

// Charges the result budget only after read_region has returned and released its lock. If any atom
// does not fit, the whole fetch fails; no partial list is returned.
Result<std::vector<UnsealedAtom>, MemoryError> MemoryMaintenance::fetch_region(
    std::string_view region, const FetchQuery& query) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  auto atoms = read_region(region, query, cancel);
  if (!atoms) return std::unexpected(settle_cancelled(std::move(atoms).error(), cancel));
  for (const UnsealedAtom& atom : *atoms)
    ORV_TRY(read_limits::charge_atom(BudgetStack::Results, atom.kind.size(), atom.text.size(),
                                     atom.payload));
  return atoms;
}

// Expects a name already folded by the caller. Without an error, a missing atom_wrap_key does not
// prove the region is plaintext: use row.encrypted for that.
Result<MaintenanceRegion, MemoryError> resolve_maintenance_region(DatabaseCore& core,
                                                                  Connection& connection,
                                                                  std::string name,
                                                                  RegionKeyUse use) {
  std::optional<RegionRow> row = ORV_TRY(load_region_row_by_name(connection, name));
  if (!row) return std::unexpected(region_not_found(name));
  // A region left partway through a re-embed is refused before its key is touched, whatever the
  // caller wants to do with it.
  if (std::optional<ReembedMark> mark = ORV_TRY(load_reembed_mark(connection, row->id)))
    return std::unexpected(stopped_during_reembed(name, *mark));
  MaintenanceRegion region;
  if (row->encrypted) {
    if (!core.region_store_keys())
      return std::unexpected(MemoryError(StorageError(StorageError::RegionKeysDisabled{})));
    // Only ContentKey fills atom_wrap_key; the other use checks that the key belongs to the region
    // and keeps nothing.
    if (use == RegionKeyUse::ContentKey)
      region.atom_wrap_key.emplace(ORV_TRY(open_region_content_key(core, name, *row)));
    else
      ORV_CHECK(check_region_key_binding(core, name, *row));
  }
  // Dimension, metric and encryption together pick the table. The name and row are moved last,
  // since the steps above still read them.
  region.atom_table = atom_table_name(row->embedding_dim, row->embedding_metric, row->encrypted);
  region.name = std::move(name);
  region.row = std::move(*row);
  return region;
}

// Takes the lock before opening the connection and holds it through the read, so resolving and
// unsealing happen under one hold.
Result<std::vector<UnsealedAtom>, MemoryError> MemoryMaintenance::read_region(
    std::string_view region, const FetchQuery& query, const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  LifecycleGuard guard(core_);
  Connection connection = ORV_TRY(open_connection(core_));
  // An empty page opens no atom, so only the key binding is checked.
  const RegionKeyUse use = query.limit == 0 ? RegionKeyUse::Binding : RegionKeyUse::ContentKey;
  const MaintenanceRegion resolved =
      ORV_TRY(resolve_maintenance_region(*core_, connection, fold_region_name(region), use));
  ORV_CHECK(check_cancel(cancel));
  std::vector<UnsealedAtom> atoms =
      ORV_TRY(fetch(*core_, query, connection, resolved.row.id, resolved.atom_table,
                    resolved.atom_wrap_key ? &*resolved.atom_wrap_key : nullptr, cancel));
  // Drops a read that finished after the token tripped.
  ORV_CHECK(check_cancel(cancel));
  return atoms;
}

}  // namespace orvanta::mem
