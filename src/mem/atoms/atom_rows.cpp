/*
 * Writes atom rows into a region's table, either in clear or as a sealed blob plus a key slot and
 * generation. The batch and single-row entry points choose by the region's encryption and end in
 * the same INSERT shape. On the encrypted path the order is fixed: seal, note the table's state,
 * make key slots Live, record them in the caller's PendingAtomKeys, then insert. A slot is
 * therefore on record before the row that names it can fail. The remaining helpers turn input
 * fields into column values and wipe plaintext that is replaced or destroyed.
 */
#include "mem/atoms/atom_rows.h"

#include <fmt/core.h>

#include "core/atom_store.h"
#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/atoms/pending_atom_keys.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/plaintext_wipe.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

// The INSERT of one atom row; `content` names the three columns that differ
// between the two kinds of table ($4 to $6).
std::string atom_insert_sql(std::string_view table, std::string_view content) {
  // Table and column names are spliced into the text because SQL parameters can't stand for
  // identifiers. The two literals take no parameter number, so a column's place and its $ number
  // drift apart after confidence.
  return fmt::format(
      "INSERT INTO {} (id, region_id, kind, {}, score, confidence, access_count, immutable, "
      "created_at, accessed_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $9, $10, "
      "CURRENT_TIMESTAMP, $11)",
      table, content);
}

// These names must stay in the order in which insert_plain_row fills $4 to $6.
std::string plain_insert_sql(std::string_view table) {
  return atom_insert_sql(table, "embedding, payload, text_content");
}

// Same rule for insert_sealed_atom_row: blob, slot, generation.
std::string sealed_insert_sql(std::string_view table) {
  return atom_insert_sql(table, "sealed, key_slot, key_gen");
}

// The payload as its JSONB column takes it: the document itself when the
// tree's compact text would read back unchanged, else that text, for the
// column to parse (and refuse) as it always has. Both give the same bytes.
Result<Value, MemoryError> payload_column_value(const sql::JsonValue& payload) {
  if (std::optional<sql::Bytes> document = sql::jsonb_of_compact_text(payload))
    return Value::jsonb(std::move(*document));
  // A payload that can't be serialized ends here with the "payload not serializable" error, before
  // any row is written for it.
  return Value::text(ORV_TRY(payload_json_text(payload)));
}

Result<void, MemoryError> insert_plain_row(Connection& connection, const std::string& sql,
                                           std::int64_t region_id, std::int64_t atom_id,
                                           const AtomInput& input, std::vector<float> vector,
                                           Value payload, Value created_at, Value expires_at,
                                           bool immutable) {
  // Position decides the binding: params[n] is $n+1. For example params[8], the immutable flag, is
  // $9 yet lands in the tenth column, since access_count takes a literal 0 just before it.
  const Value params[] = {Value::integer(atom_id),
                          Value::integer(region_id),
                          Value::text(input.kind),
                          Value::vector(std::move(vector)),
                          std::move(payload),
                          Value::text(input.text),
                          Value::real(static_cast<double>(input.score)),
                          Value::real(static_cast<double>(input.confidence)),
                          Value::integer(immutable ? 1 : 0),
                          std::move(created_at),
                          std::move(expires_at)};
  return run_params(connection, sql, params);
}

// The result borrows: kind views input.kind, and the two time pointers refer to the caller's
// values, so all three must outlive the insert. The immutable flag is passed separately because
// the batch path takes it from the input and the single-row path from its prepared row.
SealedRowFields sealed_fields(const RegionAttachment& attachment, const AtomInput& input,
                              std::int64_t atom_id, const Value& created_at,
                              const Value& expires_at, bool immutable) {
  SealedRowFields fields;
  fields.atom_id = atom_id;
  fields.region_id = attachment.region_id;
  fields.kind = input.kind;
  fields.score = input.score;
  fields.confidence = input.confidence;
  fields.immutable = immutable;
  fields.created_at = &created_at;
  fields.expires_at = &expires_at;
  return fields;
}

// Records in `pending` the atom table's state before this transaction's
// first insert into it (a later insert of the same write keeps the first),
// unless a trigger may change other rows in the same commit.
Result<void, MemoryError> note_table_before(Memory& memory, Connection& connection,
                                            const RegionAttachment& attachment,
                                            PendingAtomKeys& pending) {
  // One answer per pending set is enough. A snapshot taken after an earlier insert of the same
  // write would already contain that write's own rows.
  if (pending.table_before() || pending.carry_refused()) return {};
  if (connection.has_triggers()) {
    pending.refuse_carry();
    return {};
  }
  // Must run before the insert that follows, or the snapshot would no longer show the state before
  // this write.
  pending.note_table_before(ORV_TRY(atom_table_snapshot(memory.core(), attachment.atom_table)));
  return {};
}

// The encrypted half of insert_atom_rows: seal all, one key-store pass, rows.
Result<void, MemoryError> insert_sealed_rows(Memory& memory, Connection& connection,
                                             const RegionAttachment& attachment,
                                             AtomRefs atoms,
                                             std::span<const std::span<const float>> vectors,
                                             std::int64_t first_id, PendingAtomKeys& pending,
                                             const CancelTokenRef& cancel) {
  // Sealing comes first for the whole batch, so a payload that won't serialize, a sealing error or
  // a cancel in this loop leaves no key slot taken.
  std::vector<SealedAtom> sealed;
  sealed.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    // Scoped to one turn of the loop, so the plaintext JSON of one atom is wiped before the next
    // is written out.
    const WipingString payload = ORV_TRY(payload_json_text(atoms[i]->payload));
    // The id given to the sealing must be the one the row is stored under; both are first_id + i.
    sealed.push_back(ORV_TRY(seal_atom_body(attachment.atom_wrap_key->span(),
                                            first_id + static_cast<std::int64_t>(i), vectors[i],
                                            atoms[i]->text, payload)));
  }
  ORV_CHECK(note_table_before(memory, connection, attachment, pending));
  // Grants point at the wrapped keys inside `sealed`, so that vector must not grow or be replaced
  // until the key-store call returns.
  std::vector<AtomKeyGrant> grants;
  grants.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i)
    grants.push_back({first_id + static_cast<std::int64_t>(i), &sealed[i].wrapped_key});
  // From here on slots are Live outside the SQL transaction, and a rollback of the rows alone does
  // not take them back.
  const std::vector<AtomSlotReservation> slots =
      ORV_TRY(allocate_atom_key_slots(memory.core(), grants));
  // All slots are recorded before the first insert. If row 2 of 5 fails, the caller still learns
  // of all five slots, not just the ones whose rows were tried.
  for (std::size_t i = 0; i < atoms.size(); ++i)
    pending.push(grants[i].atom_id, slots[i].slot, slots[i].generation);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    // Named locals, because `fields` keeps pointers to them until the insert returns.
    const Value created_at = created_at_value(*atoms[i]);
    const Value expires_at = expires_at_value(*atoms[i]);
    const SealedRowFields fields = sealed_fields(attachment, *atoms[i], grants[i].atom_id,
                                                 created_at, expires_at, atoms[i]->immutable);
    // Only the blob is moved out of sealed[i]; a sealed entry can't be inserted a second time.
    ORV_CHECK(insert_sealed_atom_row(connection, attachment.atom_table, fields,
                                     std::move(sealed[i].blob), slots[i].slot,
                                     slots[i].generation));
  }
  return {};
}

}  // namespace

// The old text is wiped before the members are replaced, since a plain string move may free or
// hand over the old buffer with its bytes intact. The self-check matters: without it, x =
// std::move(x) would wipe its own content.
AtomInput& AtomInput::operator=(AtomInput&& other) noexcept {
  if (this != &other) {
    wipe();
    created_at = other.created_at;
    expires_at = other.expires_at;
    kind = std::move(other.kind);
    text = std::move(other.text);
    embedding = std::move(other.embedding);
    payload = std::move(other.payload);
    score = other.score;
    confidence = other.confidence;
    immutable = other.immutable;
  }
  return *this;
}

AtomInput& AtomInput::operator=(const AtomInput& other) {
  if (this != &other) {
    // Copying into a temporary first means that an allocation failure leaves the target as it was.
    // The move then wipes the old content.
    AtomInput copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void AtomInput::wipe() noexcept {
  wipe_string(kind);
  wipe_string(text);
  wipe_json(payload);
}

// The pointers stay valid only while the caller's atoms are neither moved nor resized.
std::vector<const AtomInput*> atom_refs(std::span<const AtomInput> atoms) {
  std::vector<const AtomInput*> refs;
  refs.reserve(atoms.size());
  for (const AtomInput& atom : atoms) refs.push_back(&atom);
  return refs;
}

namespace {

// Appends the compact text of `value` to `text`; `what` names it in the error.
template <class String>
Result<void, MemoryError> append_compact_json(const sql::JsonValue& value, std::string_view what,
                                              String& text) {
  // The string type is a template parameter so that a payload is written straight into its wiping
  // string, with no ordinary string in between.
  Result<void, sql::SqlError> written = sql::write_json_text(value, text);
  if (!written)
    return std::unexpected(
        invalid(fmt::format("{} not serializable: {}", what, written.error().message())));
  return {};
}

}  // namespace

Result<std::string, MemoryError> compact_json_text(const sql::JsonValue& value,
                                                   std::string_view what) {
  std::string text;
  ORV_CHECK(append_compact_json(value, what, text));
  return text;
}

Result<WipingString, MemoryError> payload_json_text(const sql::JsonValue& payload) {
  WipingString text;
  // Must precede the first write: a text as short as {} could otherwise sit inside the string
  // object, where a move copies the bytes.
  keep_on_heap(text);
  ORV_CHECK(append_compact_json(payload, "payload", text));
  return text;
}

Value created_at_value(const AtomInput& input) {
  // Only an absent time becomes now; a present 0 stays the epoch. Atoms of one batch without a
  // time each read the clock for themselves, so their values may differ slightly.
  return Value::timestamp(input.created_at.value_or(now_micros()));
}

Value expires_at_value(const AtomInput& input) {
  // NULL is what the fetch queries take as never expiring, whereas a present 0 is a time long past
  // and hides the atom from them.
  return input.expires_at ? Value::timestamp(*input.expires_at) : Value::null();
}

Result<std::vector<std::int64_t>, MemoryError> insert_atom_rows(
    Memory& memory, Connection& connection, const RegionAttachment& attachment,
    AtomRefs atoms, std::span<const std::span<const float>> vectors, PendingAtomKeys& pending,
    const CancelTokenRef& cancel) {
  // Returns before next_meta_id, so an empty batch leaves the id counter alone. Otherwise
  // `vectors` must hold one entry per atom, in the same order, as both are indexed by i.
  if (atoms.empty()) return std::vector<std::int64_t>{};
  const auto count = static_cast<std::int64_t>(atoms.size());
  // Reserves the whole run at once: if 41 comes back for three atoms, they get 41, 42 and 43 in
  // input order.
  const std::int64_t first_id = ORV_TRY(next_meta_id(connection, "next_atom_id", count, attachment.atom_table));
  if (attachment.encrypted()) {
    ORV_CHECK(insert_sealed_rows(memory, connection, attachment, atoms, vectors, first_id, pending,
                                 cancel));
  } else {
    const std::string sql = plain_insert_sql(attachment.atom_table);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      ORV_CHECK(check_cancel(cancel));
      const AtomInput& atom = *atoms[i];
      ORV_CHECK(insert_plain_row(
          connection, sql, attachment.region_id, first_id + static_cast<std::int64_t>(i), atom,
          std::vector<float>(vectors[i].begin(), vectors[i].end()),
          ORV_TRY(payload_column_value(atom.payload)), created_at_value(atom),
          expires_at_value(atom), atom.immutable));
    }
  }
  // A cancel that arrives during the last insert still fails the call, so the caller rolls back
  // instead of committing a cancelled write.
  ORV_CHECK(check_cancel(cancel));
  std::vector<std::int64_t> ids(atoms.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = first_id + static_cast<std::int64_t>(i);
  return ids;
}

Result<void, MemoryError> insert_atom_row(Memory& memory, Connection& connection,
                                          const RegionAttachment& attachment,
                                          const AtomInput& input, std::int64_t atom_id,
                                          const PreparedAtomRow& row, PendingAtomKeys& pending) {
  // The clear path serializes input.payload itself, as row.payload_json is filled for encrypted
  // regions only.
  if (!attachment.encrypted()) {
    return insert_plain_row(connection, plain_insert_sql(attachment.atom_table),
                            attachment.region_id, atom_id, input, row.vector,
                            ORV_TRY(payload_column_value(input.payload)), row.created_at,
                            row.expires_at, row.immutable);
  }
  // Sealed before the key store is touched, so a failure here leaves no slot behind.
  SealedAtom sealed = ORV_TRY(seal_atom_body(attachment.atom_wrap_key->span(), atom_id, row.vector,
                                             input.text, row.payload_json));
  ORV_CHECK(note_table_before(memory, connection, attachment, pending));
  const AtomSlotReservation slot = ORV_TRY(
      memory.core().store_atom_key(static_cast<std::uint64_t>(atom_id), sealed.wrapped_key));
  // Recorded before the insert, so that a refused row still leaves its Live slot known to the
  // caller.
  pending.push(atom_id, slot.slot, slot.generation);
  const SealedRowFields fields =
      sealed_fields(attachment, input, atom_id, row.created_at, row.expires_at, row.immutable);
  return insert_sealed_atom_row(connection, attachment.atom_table, fields, std::move(sealed.blob),
                                slot.slot, slot.generation);
}

Result<void, MemoryError> insert_sealed_atom_row(Connection& connection,
                                                 std::string_view atom_table,
                                                 const SealedRowFields& fields,
                                                 std::vector<std::uint8_t> sealed,
                                                 std::uint32_t slot, std::uint64_t generation) {
  // SQL integers are signed: a generation of 2^63 would be stored as -2^63, which
  // decode_atom_key_row refuses, so the row could never be read back.
  if (generation > kMaxBindingGeneration)
    return std::unexpected(invalid(
        fmt::format("atom key generation {} cannot be represented in SQL metadata", generation)));
  // Both time pointers are dereferenced here and must be set, although SealedRowFields defaults
  // them to null.
  const Value params[] = {Value::integer(fields.atom_id),
                          Value::integer(fields.region_id),
                          Value::text(fields.kind),
                          Value::blob(std::move(sealed)),
                          Value::integer(slot),
                          Value::integer(static_cast<std::int64_t>(generation)),
                          Value::real(static_cast<double>(fields.score)),
                          Value::real(static_cast<double>(fields.confidence)),
                          Value::integer(fields.immutable ? 1 : 0),
                          *fields.created_at,
                          *fields.expires_at};
  // After the key pass: a failure here must leave the slots tombstoned.
  ORV_CHECK(fault_step("memory.sealed_row_insert"));
  return run_params(connection, sealed_insert_sql(atom_table), params);
}

}  // namespace orvanta::mem
