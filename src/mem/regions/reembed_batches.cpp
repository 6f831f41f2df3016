/*
 * Reads a region's atoms in id-ordered batches for re-embedding and builds the sealed blobs that
 * replace the old ones. The driver passes each batch's done_through back in to get the next one,
 * until a batch has seen no rows. Since it embeds the texts without the lifecycle lock, it then
 * calls reembed_key_rows for the keys still live and hands each to reseal_atom. Writing the
 * results is left to the driver.
 */
#include "mem/regions/reembed_batches.h"

#include <fmt/core.h>

#include "crypto/content_seal.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/stored_columns.h"
#include "mem/sealed/sealed_body.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// Appends the opened atom (or counts it skipped when it has no text).
Result<void, MemoryError> add_sealed_item(ReembedBatch& batch, KeyView atom_wrap_key,
                                          const AtomKeyEntry& key, std::int64_t id,
                                          const Value& sealed, const CancelTokenRef& cancel) {
  const std::span<const std::uint8_t> blob = ORV_TRY(expect_blob(sealed));
  UnsealedContent content = ORV_TRY(unseal_atom_row(atom_wrap_key, key.wrapped_key, id, blob));
  ORV_CHECK(check_cancel(cancel));
  if (content.text.empty()) {
    ++batch.skipped;
    return {};
  }
  ReembedItem item;
  item.id = id;
  item.payload = ORV_TRY(payload_json_text(content.payload));
  item.text = std::move(content.text);
  batch.items.push_back(std::move(item));
  return {};
}

Result<void, MemoryError> read_sealed(ReembedBatch& batch, DatabaseCore& core,
                                      const sql::session::QueryResult& rows, KeyView atom_wrap_key,
                                      const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  // Columns 2 and 3 are key_slot and key_gen in the sealed select. The result is used by row
  // position, so keys[i] goes with rows.rows[i].
  const std::vector<AtomKeyEntry> keys = ORV_TRY(collect_key_rows(core, rows.rows, 2, 3));
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    const sql::Row& row = rows.rows[i];
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    // Advanced before the liveness test, so an erased atom at the end of a batch is not fetched
    // again. Such an atom is not counted in skipped either, which is for rows without text.
    batch.done_through = id;
    if (keys.at(i).live == 0) continue;  // erased or rebound: nothing left to re-embed
    ORV_CHECK(add_sealed_item(batch, atom_wrap_key, keys[i], id, row[1], cancel));
  }
  return {};
}

Result<void, MemoryError> read_plain(ReembedBatch& batch, const sql::session::QueryResult& rows,
                                     const CancelTokenRef& cancel) {
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    batch.done_through = id;
    if (!row[1].is(sql::TypeTag::Text) || row[1].as_text().empty()) {
      ++batch.skipped;
      continue;
    }
    ReembedItem item;
    item.id = id;
    item.text = std::string(row[1].as_text());
    batch.items.push_back(std::move(item));
  }
  return {};
}

}  // namespace

// Pages by id rather than by offset, so rows the driver moves out of the table between batches do
// not shift the next page. After a batch ending at id 900, the next query takes up to 256 rows
// with id above 900.
Result<ReembedBatch, MemoryError> reembed_sealed_batch(DatabaseCore& core, Connection& connection,
                                                       std::string_view atom_table,
                                                       std::int64_t region_id,
                                                       std::optional<KeyView> atom_wrap_key,
                                                       std::int64_t done_through,
                                                       const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  const std::string sql = fmt::format(
      "SELECT {} FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT {}",
      atom_wrap_key ? "id, sealed, key_slot, key_gen" : "id, text_content", atom_table,
      kReembedBatch);
  const Value params[] = {Value::integer(region_id), Value::integer(done_through)};
  const sql::session::QueryResult rows = ORV_TRY(query_rows(connection, sql, params));
  ReembedBatch batch;
  batch.items.reserve(kReembedBatch);
  // Kept apart from items because a batch may hold only erased or textless atoms. Its items are
  // then empty although later rows may remain, and the driver must go on.
  batch.rows_seen = !rows.rows.empty();
  batch.done_through = done_through;
  if (atom_wrap_key)
    ORV_CHECK(read_sealed(batch, core, rows, *atom_wrap_key, cancel));
  else
    ORV_CHECK(read_plain(batch, rows, cancel));
  return batch;
}

Result<std::unordered_map<std::int64_t, AtomKeyEntry>, MemoryError> reembed_key_rows(
    DatabaseCore& core, Connection& connection, std::string_view atom_table,
    std::int64_t region_id, std::span<const std::int64_t> ids) {
  std::unordered_map<std::int64_t, AtomKeyEntry> live;
  // An empty list would produce an empty IN clause, so it is answered without a query.
  if (ids.empty()) return live;
  const Value region = Value::integer(region_id);
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                  atom_table, join_ids(ids)),
      {&region, 1}));
  const std::vector<AtomKeyEntry> keys = ORV_TRY(collect_key_rows(core, rows.rows, 1, 2));
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const std::int64_t id = ORV_TRY(expect_integer(rows.rows[i][0]));
    // An atom whose key is no longer live is left out of the map, and the driver takes a missing
    // id as a sign to leave that atom unwritten.
    if (keys.at(i).live != 0) live.insert_or_assign(id, keys[i]);
  }
  return live;
}

Result<std::vector<std::uint8_t>, MemoryError> reseal_atom(
    KeyView atom_wrap_key, std::span<const std::uint8_t, kWrappedKeySize> wrapped_atom_key,
    std::int64_t atom_id, std::span<const float> vector, std::string_view text,
    std::string_view payload_json) {
  const KeyMaterial64 content_keys = ORV_TRY(atom_content_keys(atom_wrap_key, wrapped_atom_key));
  // The encoded body holds the text and vector in the clear, hence a SecretBuffer rather than a
  // plain vector.
  const SecretBuffer body = encode_sealed_body(vector, text, payload_json);
  // The cast needs a non-negative id; the driver refuses negative ones before it embeds a batch.
  return seal_content(content_keys, static_cast<std::uint64_t>(atom_id), body.span());
}

}  // namespace orvanta::mem
