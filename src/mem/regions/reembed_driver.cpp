#include "mem/regions/reembed_driver.h"

#include <fmt/core.h>

#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/internal_error.h"
#include "common/secret_buffer.h"
#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "mem/embedding_checks.h"
#include "mem/engine.h"
#include "mem/model_interfaces.h"
#include "mem/regions/reembed_batches.h"
#include "mem/regions/region_pin.h"
#include "mem/sealed/segment_binding.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

// A batch's new vectors. On an encrypted region they are as secret as the
// texts they were computed from, so they are zeroed when released.
struct NewVectors {
  EmbeddingVectors vectors;

  NewVectors() = default;
  NewVectors(const NewVectors&) = delete;
  NewVectors& operator=(const NewVectors&) = delete;
  ~NewVectors() {
    for (std::vector<float>& vector : vectors)
      secure_zero(vector.data(), vector.size() * sizeof(float));
  }
};

// The statements of one run, formatted once. A moved atom keeps every
// column but its vector (plaintext) or its sealed body (encrypted), which
// the insert takes as its fourth value.
struct BatchStatements {
  std::string select_moved;
  std::string insert_moved;
  std::string delete_old;
  std::string update_in_place;

  explicit BatchStatements(const ReembedContext& context) {
    if (context.table_changes) {
      select_moved = fmt::format(
          fmt::runtime(
              context.keys
                  ? "SELECT region_id, kind, key_slot, key_gen, score, confidence, access_count, "
                    "immutable, created_at, accessed_at, expires_at FROM {} WHERE id = $1"
                  : "SELECT region_id, kind, payload, text_content, score, confidence, "
                    "access_count, "
                    "immutable, created_at, accessed_at, expires_at FROM {} WHERE id = $1"),
          context.old_table);
      insert_moved = fmt::format(
          fmt::runtime(
              context.keys
                  ? "INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, score, "
                    "confidence, access_count, immutable, created_at, accessed_at, expires_at) "
                    "VALUES "
                    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)"
                  : "INSERT INTO {} (id, region_id, kind, embedding, payload, text_content, score, "
                    "confidence, access_count, immutable, created_at, accessed_at, expires_at) "
                    "VALUES "
                    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)"),
          context.new_table);
      delete_old = fmt::format("DELETE FROM {} WHERE id = $1", context.old_table);
    } else {
      update_in_place =
          fmt::format(fmt::runtime(context.keys ? "UPDATE {} SET sealed = $1 WHERE id = $2"
                                                : "UPDATE {} SET embedding = $1 WHERE id = $2"),
                      context.old_table);
    }
  }
};

// The columns the move selects; the insert puts the new value after the
// first two.
constexpr std::size_t kMovedColumns = 11;

std::optional<KeyView> reembed_wrap_key(const ReembedContext& context) {
  if (!context.keys) return std::nullopt;
  return KeyView(context.keys->atom_wrap_key->span());
}

// Everything the batch depends on, read again after the embedder ran
// without the key-lifecycle lock: the same region row (identity,
// provenance, key binding), its key still live, and the mark as this run
// last recorded it.
Result<void, MemoryError> recheck_region(ReembedContext& context) {
  const std::optional<RegionRow> now =
      ORV_TRY(load_region_row_by_name(context.connection, context.name));
  if (!now) return std::unexpected(region_not_found(context.name));
  if (*now != context.row)
    return std::unexpected(invalid(
        fmt::format("region '{}' changed while its re-embedder was running; retry reembed_region",
                    context.name)));
  if (now->encrypted) ORV_TRY(check_region_key_live(context.memory.core(), context.name, *now));
  const std::optional<ReembedMark> mark =
      ORV_TRY(load_reembed_mark(context.connection, context.row.id));
  if (!mark || *mark != context.mark)
    return std::unexpected(invalid(
        fmt::format("region '{}' advanced while its re-embedder was running; retry reembed_region",
                    context.name)));
  return {};
}

// Moves one atom to the new table with `replacement` (its new vector or
// sealed body) in place of the old one; an atom gone meanwhile is skipped.
Result<void, MemoryError> move_atom(ReembedContext& context, const BatchStatements& statements,
                                    std::int64_t id, Value replacement) {
  const Value key = Value::integer(id);
  sql::session::QueryResult selected =
      ORV_TRY(query_rows(context.connection, statements.select_moved, {&key, 1}));
  if (selected.rows.empty()) return {};
  sql::Row& row = selected.rows.front();
  if (row.size() < kMovedColumns) unreachable("the re-embed move selects eleven columns");
  std::vector<Value> params;
  params.reserve(kMovedColumns + 2);
  params.push_back(key);
  params.push_back(std::move(row[0]));
  params.push_back(std::move(row[1]));
  params.push_back(std::move(replacement));
  for (std::size_t column = 2; column < kMovedColumns; ++column)
    params.push_back(std::move(row[column]));
  ORV_CHECK(run_params(context.connection, statements.insert_moved, params));
  return run_params(context.connection, statements.delete_old, {&key, 1});
}

Result<void, MemoryError> write_reembedded_atom(
    ReembedContext& context, const BatchStatements& statements,
    const std::unordered_map<std::int64_t, AtomKeyEntry>& keys, const ReembedItem& item,
    std::span<const float> vector) {
  Value replacement;
  if (context.keys) {
    const auto key = keys.find(item.id);
    if (key == keys.end()) return {};  // erased since it was read
    if (!item.payload)
      return std::unexpected(
          invalid(fmt::format("sealed atom {} is missing its opened payload", item.id)));
    replacement =
        Value::blob(ORV_TRY(reseal_atom(*reembed_wrap_key(context), key->second.wrapped_key,
                                        item.id, vector, item.text, *item.payload)));
  } else {
    replacement = Value::vector(std::vector<float>(vector.begin(), vector.end()));
  }
  if (context.table_changes) return move_atom(context, statements, item.id, std::move(replacement));
  const Value params[] = {std::move(replacement), Value::integer(item.id)};
  return run_params(context.connection, statements.update_in_place, params);
}

// The batch's writes and the advanced mark, inside the open transaction.
Result<void, MemoryError> write_reembedded_batch(
    ReembedContext& context, const BatchStatements& statements, const ReembedBatch& batch,
    std::span<const std::int64_t> ids, const NewVectors& vectors, const ReembedMark& next) {
  std::unordered_map<std::int64_t, AtomKeyEntry> keys;
  if (context.keys)
    keys = ORV_TRY(reembed_key_rows(context.memory.core(), context.connection, context.old_table,
                                    context.row.id, ids));
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    ORV_CHECK(check_cancel(context.cancel));
    ORV_CHECK(write_reembedded_atom(context, statements, keys, batch.items[i], vectors.vectors[i]));
  }
  ORV_CHECK(check_cancel(context.cancel));
  ORV_CHECK(ReembedMark::record(context.connection, context.row.id, next));
  ORV_CHECK(check_cancel(context.cancel));
  return fault_step("memory.reembed_batch");
}

// Embeds one batch without the key-lifecycle lock, checks what came back
// and what may have changed meanwhile, and commits the batch's writes with
// the mark advanced to its last atom.
Result<void, MemoryError> convert_batch(ReembedContext& context, const BatchStatements& statements,
                                        const ReembedBatch& batch) {
  std::vector<std::string_view> texts;
  std::vector<std::int64_t> ids;
  texts.reserve(batch.items.size());
  ids.reserve(batch.items.size());
  for (const ReembedItem& item : batch.items) {
    if (item.id < 0)
      return std::unexpected(invalid(fmt::format("atom id {} cannot name an atom key", item.id)));
    texts.push_back(item.text);
    ids.push_back(item.id);
  }
  ORV_CHECK(check_cancel(context.cancel));
  DatabaseCore& core = context.memory.core();
  // The atoms' decrypted texts are with the embedder: no erasure of their
  // keys may complete until the batch is written.
  std::optional<AtomUseGuard> in_use;
  if (context.keys) {
    const std::vector<std::uint64_t> held(ids.begin(), ids.end());
    in_use.emplace(core.acquire_atom_uses(held));
  }

  context.guard.reset();
  Result<EmbeddingVectors, EmbedError> embedded =
      context.embedder->embed_with_cancel(texts, context.cancel.get());
  context.guard.emplace(context.memory.core_ref());
  NewVectors vectors;
  if (embedded) vectors.vectors = std::move(*embedded);

  ORV_CHECK(recheck_region(context));
  if (!embedded) return std::unexpected(embed_failure(std::move(embedded).error()));
  ORV_CHECK(check_cancel(context.cancel));
  if (vectors.vectors.size() != texts.size())
    return std::unexpected(invalid(fmt::format("embedder returned {} vectors for {} atoms",
                                               vectors.vectors.size(), texts.size())));
  for (const std::vector<float>& vector : vectors.vectors)
    ORV_CHECK(validate_embedding(context.name, context.dim, vector, "re-embedded"));

  ReembedMark next = context.mark;
  next.done_through = batch.items.back().id;
  {
    std::lock_guard<ByteLock> write_lock(core.memory_write_lock());
    ORV_CHECK(run_transaction(context.connection, [&]() -> Result<void, MemoryError> {
      return write_reembedded_batch(context, statements, batch, ids, vectors, next);
    }));
  }
  context.atoms_migrated += batch.items.size();
  context.mark = std::move(next);
  return check_cancel(context.cancel);
}

Result<void, MemoryError> run_batches(ReembedContext& context) {
  const BatchStatements statements(context);
  DatabaseCore& core = context.memory.core();
  for (;;) {
    ORV_CHECK(check_cancel(context.cancel));
    const ReembedBatch batch =
        ORV_TRY(reembed_sealed_batch(core, context.connection, context.old_table, context.row.id,
                                     reembed_wrap_key(context), context.cursor, context.cancel));
    if (!batch.rows_seen) break;
    context.cursor = batch.done_through;
    if (!batch.items.empty()) ORV_CHECK(convert_batch(context, statements, batch));
  }
  ORV_CHECK(check_cancel(context.cancel));
  if (!context.keys) return {};
  // The persisted sealed segment indexes the old model's vectors.
  core.memory_write_generation().fetch_add(1);
  std::lock_guard<ByteLock> write_lock(core.memory_write_lock());
  return retire_sealed_segment(core, context.connection, context.row.id, context.old_table,
                               *context.guard);
}

}  // namespace

Result<void, MemoryError> reembed_region_driver(ReembedContext& context) {
  Result<void, MemoryError> done = run_batches(context);
  if (!done) context.guard.reset();
  return done;
}

}  // namespace orvanta::mem
