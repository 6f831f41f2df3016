// Memory::update_atom_payload: the one change a stored atom allows after it
// was remembered. The atom with its new payload must stay within the
// per-item read limit in force, as a remembered one must, so that what is
// stored can be read back under the same limit. On an encrypted region the payload lives inside the sealed
// body, so the body is opened, re-encoded with the new payload and sealed
// again under the atom's own key (a fresh IV; slot and generation unchanged).
#include <fmt/core.h>

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/database_core.h"
#include "crypto/content_seal.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/json_checks.h"
#include "mem/lifecycle_guard.h"
#include "mem/plaintext_wipe.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/sealed_body.h"
#include "mem/sealed/segment_binding.h"
#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

// Every statement of one update sees the same now.
struct UpdateTarget {
  const std::string& region;
  const RegionAttachment& attachment;
  std::int64_t atom_id = 0;
  std::int64_t now = 0;

  // $1 atom id, $2 region id, $3 now.
  std::vector<Value> row_params() const {
    return {Value::integer(atom_id), Value::integer(attachment.region_id), Value::timestamp(now)};
  }
  std::string live_mutable(std::string_view columns) const {
    return fmt::format(
        "SELECT {} FROM {} WHERE id = $1 AND region_id = $2 AND immutable = 0 AND (expires_at "
        "IS NULL OR expires_at > $3)",
        columns, attachment.atom_table);
  }
  // The UPDATE setting `assignment` (which reads $1), guarded like the read.
  std::string update_of(std::string_view assignment) const {
    return fmt::format(
        "UPDATE {} SET {} WHERE id = $2 AND region_id = $3 AND immutable = 0 AND "
        "(expires_at IS NULL OR expires_at > $4)",
        attachment.atom_table, assignment);
  }
  MemoryError not_mutable() const { return MemoryError::AtomNotMutable{atom_id, region}; }
};

MemoryError payload_json_error(std::int64_t atom_id, const sql::SqlError& error) {
  return invalid(
      fmt::format("atom {} payload is invalid JSON: {}", atom_id, json_parse_message(error)));
}

Result<sql::JsonValue, MemoryError> parse_stored(std::int64_t atom_id, std::string_view text) {
  sql::CancelPoll no_poll;
  Result<sql::JsonValue, sql::SqlError> parsed = sql::json_parse_text(text, no_poll);
  if (!parsed) return std::unexpected(payload_json_error(atom_id, parsed.error()));
  return std::move(*parsed);
}

// The update's write under the memory write lock: a failure of any step
// after "BEGIN" rolls back.
template <class Body>
Result<void, MemoryError> write_locked(Memory& memory, Connection& connection, Body&& body) {
  std::lock_guard<ByteLock> write_lock(memory.core().memory_write_lock());
  return run_transaction(connection, std::forward<Body>(body));
}

Result<bool, MemoryError> update_plain(Memory& memory, Connection& connection,
                                       const UpdateTarget& target, const sql::JsonValue& payload,
                                       std::string_view payload_json,
                                       const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  bool updated = false;
  ORV_CHECK(write_locked(memory, connection, [&]() -> Result<void, MemoryError> {
    const std::vector<Value> params = target.row_params();
    const sql::session::QueryResult rows = ORV_TRY(query_rows(
        connection, target.live_mutable("CAST(payload AS TEXT), kind, text_content"), params));
    if (rows.rows.empty()) return std::unexpected(target.not_mutable());
    const sql::Row& row = rows.rows.front();
    const std::string_view stored = ORV_TRY(expect_text(row[0]));
    const std::string_view kind = ORV_TRY(expect_text(row[1]));
    const std::uint64_t text_len = row[2].is_null() ? 0 : ORV_TRY(expect_text(row[2])).size();
    ORV_CHECK(read_limits::check_atom_fits(kind.size(), text_len, payload, NumberTexts::AsJsonb));
    if (ORV_TRY(parse_stored(target.atom_id, stored)) == payload) return {};
    const Value update[] = {Value::text(payload_json), params[0], params[1], params[2]};
    if (ORV_TRY(
            count_params(connection, target.update_of("payload = CAST($1 AS JSONB)"), update)) == 0)
      return std::unexpected(target.not_mutable());
    updated = true;
    return {};
  }));
  return updated;
}

// The sealed body with the new payload, under the same content keys; none
// when the stored payload already equals it. Every plaintext copy is wiped.
Result<std::optional<std::vector<std::uint8_t>>, MemoryError> reseal(
    const UpdateTarget& target, const sql::Row& row, const AtomKeyEntry& key,
    const sql::JsonValue& payload, std::string_view payload_json) {
  const std::span<const std::uint8_t> sealed = ORV_TRY(expect_blob(row[0]));
  const std::string_view kind = ORV_TRY(expect_text(row[3]));
  const KeyMaterial64 content_keys =
      ORV_TRY(atom_content_keys(target.attachment.atom_wrap_key->span(), key.wrapped_key));
  const std::uint64_t binding = static_cast<std::uint64_t>(target.atom_id);
  const UnsealedVector opened =
      ORV_TRY(unseal_vector(ORV_TRY(open_content(content_keys, binding, sealed)).span()));
  ORV_CHECK(read_limits::check_atom_fits(kind.size(), opened.text.size(), payload,
                                         NumberTexts::AsHeld));
  sql::JsonValue stored = ORV_TRY(parse_stored(target.atom_id, opened.payload_text));
  const bool same = stored == payload;
  wipe_json(stored);
  if (same) return std::optional<std::vector<std::uint8_t>>();
  const SecretBuffer body = encode_sealed_body(opened.vector, opened.text, payload_json);
  return std::optional<std::vector<std::uint8_t>>(seal_content(content_keys, binding, body.span()));
}

// The write of a re-sealed body: the binding and its key are read again
// inside the transaction, so a key changed since the read refuses it.
// `before_update` runs under the writer once the checks pass.
Result<void, MemoryError> write_sealed_payload(
    Memory& memory, Connection& connection, const UpdateTarget& target, const AtomKeyRef& read,
    std::vector<std::uint8_t> sealed,
    const std::function<Result<void, MemoryError>()>& before_update) {
  return write_locked(memory, connection, [&]() -> Result<void, MemoryError> {
    const std::vector<Value> params = target.row_params();
    const sql::session::QueryResult rows =
        ORV_TRY(query_rows(connection, target.live_mutable("key_slot, key_gen"), params));
    if (rows.rows.empty()) return std::unexpected(target.not_mutable());
    const AtomKeyRef now =
        ORV_TRY(decode_atom_key_row(target.atom_id, rows.rows[0][0], rows.rows[0][1]));
    if (now.slot != read.slot || now.generation != read.generation)
      return std::unexpected(target.not_mutable());
    const std::vector<std::uint8_t> live = ORV_TRY(read_atom_key_slots(memory.core(), {&now, 1}));
    if (live.empty() || live[0] == 0) return std::unexpected(target.not_mutable());
    ORV_CHECK(before_update());
    const Value update[] = {Value::blob(std::move(sealed)), params[0], params[1], params[2]};
    if (ORV_TRY(count_params(connection, target.update_of("sealed = $1"), update)) == 0)
      return std::unexpected(target.not_mutable());
    return {};
  });
}

Result<bool, MemoryError> update_sealed(Memory& memory, Connection& connection,
                                        LifecycleGuard& guard, const UpdateTarget& target,
                                        const sql::JsonValue& payload,
                                        std::string_view payload_json,
                                        const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection, target.live_mutable("sealed, key_slot, key_gen, kind"), target.row_params()));
  if (rows.rows.empty()) return std::unexpected(target.not_mutable());
  const sql::Row& row = rows.rows.front();
  const AtomKeyRef binding = ORV_TRY(decode_atom_key_row(target.atom_id, row[1], row[2]));
  const AtomKeyEntry key =
      ORV_TRY(read_atom_key_record(memory.core(), target.atom_id, row[1], row[2]));
  if (key.live == 0) return std::unexpected(target.not_mutable());
  std::optional<std::vector<std::uint8_t>> sealed =
      ORV_TRY(reseal(target, row, key, payload, payload_json));
  if (!sealed) return false;
  ORV_CHECK(check_cancel(cancel));
  // Taken before the write and not undone: a cache or segment built on the
  // old body must not outlive a write that may land.
  memory.core().memory_write_generation().fetch_add(1);
  SegmentRetirement segment =
      ORV_TRY(SegmentRetirement::plan(memory.core(), connection, target.attachment.region_id,
                                      target.attachment.atom_table));
  Result<void, MemoryError> written = write_sealed_payload(
      memory, connection, target, binding, std::move(*sealed),
      [&]() { return segment.erase_key(guard); });
  segment.finish(connection, guard);
  ORV_CHECK(std::move(written));
  std::unique_ptr<AnnCacheState> dropped;  // released after the cell's lock
  std::unique_lock<std::shared_mutex> hold(target.attachment.ann_cell->lock);
  dropped = target.attachment.ann_cell->take_locked();
  return true;
}

}  // namespace

Result<bool, MemoryError> Memory::update_atom_payload(std::string_view region, std::int64_t atom_id,
                                                      const sql::JsonValue& payload) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  const UpdateTarget target{name, attachment, atom_id, now_micros()};
  if (!attachment.encrypted()) ORV_CHECK(check_jsonb_representable(payload, "payload"));
  const WipingString payload_json = ORV_TRY(payload_json_text(payload));
  bool updated = false;
  Result<void, MemoryError> done = with_revalidated_region(
      *this, name, attachment,
      [&](Connection& connection, LifecycleGuard* held) -> Result<void, MemoryError> {
        updated =
            held != nullptr
                ? ORV_TRY(update_sealed(*this, connection, *held, target, payload, payload_json,
                                        cancel))
                : ORV_TRY(update_plain(*this, connection, target, payload, payload_json, cancel));
        return {};
      });
  ORV_CHECK(std::move(done));
  return updated;
}

}  // namespace orvanta::mem
