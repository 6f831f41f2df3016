/*
 * Scans an encrypted region's atom table in ascending id order, pairs each row with its key store
 * entry and decrypts the rows whose key is still live. Both public loaders run the same scan: one
 * takes everything above a starting id, the other a limited chunk that also feeds a content
 * fingerprint. A failure on one row fails the whole scan, so a caller gets a complete result or an
 * error, not a shortened list.
 */
#include "mem/sealed/sealed_rows.h"

#include <fmt/core.h>

#include "crypto/key_wrap.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/recall/read_limits.h"
#include "mem/sealed/sealed_fingerprint.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;

// Positions follow kSealedRowColumns, of which the first 8 are read here. `kind` and `sealed` are
// views, so the result must not outlive the values in `row`.
Result<SealedRowColumns, MemoryError> decode_sealed_row_columns(std::span<const Value> row) {
  if (row.size() < 8) return std::unexpected(invalid("unexpected fetched row shape"));
  SealedRowColumns columns;
  columns.id = ORV_TRY(expect_integer(row[0]));
  columns.score = ORV_TRY(decode_stored_f32(row[3]));
  columns.confidence = ORV_TRY(decode_stored_f32(row[4]));
  columns.created_at = ORV_TRY(decode_stored_timestamp(row[5]));
  columns.immutable = ORV_TRY(decode_stored_flag(row[6]));
  columns.expires_at = ORV_TRY(decode_nullable_timestamp(row[7]));
  columns.kind = ORV_TRY(expect_text(row[1]));
  columns.sealed = ORV_TRY(expect_blob(row[2]));
  return columns;
}

namespace {

Result<SealedRowChunk, MemoryError> read_sealed_rows(
    sql::session::Connection& connection, DatabaseCore& core, KeyView atom_wrap_key,
    std::string_view atom_table, std::int64_t region_id, std::optional<std::int64_t> after_id,
    std::optional<std::uint64_t> limit, SealedFingerprintFeed* fingerprint,
    const CancelTokenRef& cancel) {
  SealedRowChunk out;
  std::vector<SealedRow>& opened = out.rows;
  if (!connection.table_schema(atom_table)) return out;
  std::vector<Value> params{Value::integer(region_id)};
  std::string sql =
      fmt::format("SELECT {} FROM {} WHERE region_id = $1", kSealedRowColumns, atom_table);
  if (after_id) {
    params.push_back(Value::integer(*after_id));
    sql += " AND id > $2";
  }
  // Ascending ids are what let a caller pass last_read back as the next chunk's `after_id` without
  // skipping rows.
  sql += " ORDER BY id";
  if (limit) sql += fmt::format(" LIMIT {}", *limit);
  const sql::session::QueryResult rows = ORV_TRY(query_rows(connection, sql, params));
  const std::vector<AtomKeyEntry> keys = ORV_TRY(collect_key_rows(core, rows.rows, 8, 9));
  KeyUnwrapper unwrapper(atom_wrap_key);
  // Room for the largest possible result up front keeps emplace_back from relocating rows that
  // already hold plaintext.
  opened.reserve(rows.rows.size());
  for (std::size_t i = 0; i < rows.rows.size() && i < keys.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    // Set before the key test, so dead rows advance the scan too: for ids 5, 6 and 9 with 9 dead,
    // `rows` holds 5 and 6 while last_read is 9. A chunk of dead rows alone therefore cannot stall
    // a caller.
    out.last_read = ORV_TRY(expect_integer(rows.rows[i][0]));
    if (keys[i].live == 0) {
      // A dead row is not opened. It still enters the fingerprint, by id and sealed bytes, with a
      // null pointer in place of its columns.
      if (fingerprint != nullptr)
        fingerprint->row(*out.last_read, ORV_TRY(expect_blob(rows.rows[i][2])), nullptr);
      continue;
    }
    const SealedRowColumns columns = ORV_TRY(decode_sealed_row_columns(rows.rows[i]));
    if (fingerprint != nullptr) fingerprint->row(columns.id, columns.sealed, &columns);
    OpenedSealedRow body =
        ORV_TRY(open_sealed_row(unwrapper, keys[i].wrapped_key, columns.id, columns.sealed));
    SealedRow& row = opened.emplace_back();
    row.id = columns.id;
    row.key = keys[i].ref;
    row.kind.assign(columns.kind);
    row.vector = std::move(body.vector);
    std::swap(row.content.text, body.content.text);
    std::swap(row.content.payload, body.content.payload);
    row.score = columns.score;
    row.confidence = columns.confidence;
    row.created_at = columns.created_at;
    row.immutable = columns.immutable;
    row.expires_at = columns.expires_at;
  }
  // Catches a cancellation that came during the last row or on an empty result, which the test in
  // the loop would miss.
  ORV_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace

Result<std::vector<SealedRow>, MemoryError> load_sealed_rows(
    sql::session::Connection& connection, DatabaseCore& core, KeyView atom_wrap_key,
    std::string_view atom_table, std::int64_t region_id, std::optional<std::int64_t> after_id,
    const CancelTokenRef& cancel) {
  const UnchargedReadsScope uncharged;
  SealedRowChunk all = ORV_TRY(read_sealed_rows(connection, core, atom_wrap_key, atom_table,
                                                     region_id, after_id, std::nullopt, nullptr, cancel));
  return std::move(all.rows);
}

// Unlike load_sealed_rows, this opens no UnchargedReadsScope; a caller that wants these reads
// uncharged must hold one itself.
Result<SealedRowChunk, MemoryError> load_sealed_row_chunk(
    sql::session::Connection& connection, DatabaseCore& core, KeyView atom_wrap_key,
    std::string_view atom_table, std::int64_t region_id, std::optional<std::int64_t> after_id,
    std::uint64_t limit, SealedFingerprintFeed& fingerprint, const CancelTokenRef& cancel) {
  return read_sealed_rows(connection, core, atom_wrap_key, atom_table, region_id, after_id,
                          std::optional<std::uint64_t>(limit), &fingerprint, cancel);
}

}  // namespace orvanta::mem
