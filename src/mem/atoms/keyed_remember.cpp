// Memory::remember_if_absent_keyed and the replacing keyed writes.
#include "mem/atoms/keyed_remember.h"

#include <fmt/core.h>

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/internal_error.h"
#include "core/database_core.h"
#include "mem/atoms/atom_delete.h"
#include "mem/atoms/idempotency.h"
#include "mem/atoms/keyed_steps.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/pending_atom_keys.h"
#include "mem/atoms/remember.h"
#include "mem/json_checks.h"
#include "mem/atoms/stored_columns.h"
#include "mem/connection_pool.h"
#include "mem/embedding_checks.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/plain_window.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/segment_binding.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

// The read-only probe before embedding: a replay ends the call there. On an
// encrypted region the key-lifecycle lock is held for the probe only.
Result<std::optional<RememberOutcome>, MemoryError> probe_idempotency_key(
    Memory& memory, Connection& connection, const std::string& name,
    const RegionAttachment& attachment, const KeyedMacs& macs, const CancelTokenRef& cancel) {
  // Empty on a plaintext region. It outlives the transaction and is released on return, so the
  // embedding that follows an unbound key runs without this lock.
  std::optional<LifecycleGuard> guard;
  if (attachment.encrypted()) guard.emplace(memory.core_ref());
  std::optional<RememberOutcome> replay;
  ORV_CHECK(run_transaction(
      connection,
      [&]() -> Result<void, MemoryError> {
        ORV_CHECK(check_cancel(cancel));
        ORV_CHECK(memory.revalidate_region(connection, attachment, name, false));
        // A dead binding stays in place here, as the transaction is read-only; the write
        // transaction resolves the key again and deletes it.
        const std::optional<BoundAtom> bound = ORV_TRY(resolve_idempotency_key(
            memory, connection, attachment, macs.kind, macs.key_mac, ResolveMode::ReadOnly));
        // Three ways on: no binding leaves replay empty and the caller goes on to write; an equal
        // request MAC gives the bound atom with inserted false; a different one ends the call with
        // IdempotencyConflict.
        replay = ORV_TRY(answer_bound(bound, macs.request_mac));
        return check_cancel(cancel);
      },
      "BEGIN READ ONLY"));
  return replay;
}

// The if-absent write transaction: the key is resolved again (a dead
// binding is deleted), and only an unbound key stores the atom.
Result<RememberOutcome, MemoryError> remember_if_absent_keyed_txn(
    Memory& memory, Connection& connection, const std::string& name,
    const RegionAttachment& attachment, const AtomInput& input, const PreparedAtomRow& row,
    std::span<const std::int64_t> sources, const sql::JsonValue* evidence_ref,
    const KeyedMacs& macs, PendingAtomKeys& pending, const CancelTokenRef& cancel,
    std::shared_ptr<KeptWindowAppend>& kept) {
  RememberOutcome outcome;
  Result<void, MemoryError> done = run_transaction(connection, [&]() -> Result<void, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    ORV_CHECK(memory.revalidate_region(connection, attachment, name, false));
    const std::optional<BoundAtom> bound = ORV_TRY(resolve_idempotency_key(
        memory, connection, attachment, macs.kind, macs.key_mac, ResolveMode::Write));
    if (std::optional<RememberOutcome> replay = ORV_TRY(answer_bound(bound, macs.request_mac))) {
      // Bound by a concurrent writer after the probe: the embedding made for
      // this call is discarded.
      outcome = *replay;
      return check_cancel(cancel);
    }
    // The sources are checked only once the key is known to be unbound, so a replay still succeeds
    // after one of its sources has expired.
    ORV_CHECK(live_atoms_among(memory, connection, atom_table_of(attachment), name, sources));
    // Binding, atom row and source links take this one id and commit together or not at all, so a
    // binding is never committed without its atom.
    const std::int64_t id = ORV_TRY(next_meta_id(connection, "next_atom_id", 1, attachment.atom_table));
    ORV_CHECK(write_binding(connection, attachment.region_id, macs, id, BindingWrite::Insert));
    ORV_CHECK(insert_atom_row(memory, connection, attachment, input, id, row, pending));
    ORV_CHECK(link_atom_sources(connection, id, sources, evidence_ref));
    // Cache filling: failing it fails nothing but the carry.
    kept = read_kept_window_append(memory, connection, attachment, id, id).value_or(nullptr);
    outcome = RememberOutcome{id, true};
    return check_cancel(cancel);
  });
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  return outcome;
}

// What a replacing transaction leaves for after its commit.
struct ReplacingResult {
  std::vector<RememberOutcome> outcomes;
  std::vector<AtomKeyRef> superseded_keys;  // encrypted regions only
  std::shared_ptr<KeptWindowAppend> kept;   // plaintext regions only
};

// Refuses (AtomInUse) a batch that would supersede an atom an outside
// callback holds; replays pass, since they supersede nothing.
Result<void, MemoryError> check_superseded_atoms_not_in_use(Memory& memory, Connection& connection,
                                                            const RegionAttachment& attachment,
                                                            std::span<const KeyedMacs> macs) {
  // With no atom held there is nothing to refuse, and the query is spared.
  const std::vector<std::uint64_t> held = memory.core().atom_uses_snapshot();
  if (held.empty()) return {};
  std::vector<std::int64_t> ids;
  for (std::uint64_t id : held) {
    // Ids are unsigned in the core but signed in SQL: a value above the signed maximum would turn
    // negative in the cast, so it is refused first.
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid(fmt::format("reserved atom id {} is out of range", id)));
    ids.push_back(static_cast<std::int64_t>(id));
  }
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> requests;
  for (const KeyedMacs& entry : macs)
    requests.emplace(std::pair<std::string_view, std::string_view>(entry.kind, entry.key_mac),
                     entry.request_mac);
  const Value region = Value::integer(attachment.region_id);
  // The search starts from the held atoms, not from the batch's keys: it finds the bindings that
  // name a held atom, and the loop picks out those the batch would rebind.
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT kind, key_mac, request_mac, atom_id FROM memory_idempotency WHERE "
                  "region_id = $1 AND atom_id IN ({})",
                  join_ids(ids)),
      {&region, 1}));
  for (const sql::Row& row : rows.rows) {
    const std::string_view kind = ORV_TRY(expect_text(row[0]));
    const std::string_view key_mac = ORV_TRY(expect_text(row[1]));
    const auto entry = requests.find({kind, key_mac});
    if (entry == requests.end()) continue;
    if (same_request_mac(ORV_TRY(expect_text(row[2])), entry->second)) continue;
    const std::int64_t atom_id = ORV_TRY(expect_integer(row[3]));
    if (atom_id < 0) return std::unexpected(invalid("reserved atom id is out of range"));
    const std::uint64_t id = static_cast<std::uint64_t>(atom_id);
    // This held atom is bound to one of the batch's keys under a different request. The core is
    // asked about this id alone, and an error from it fails the whole batch.
    ORV_CHECK(memory.core().atoms_in_use({&id, 1}));
  }
  return {};
}

// The replacing write transaction: replays answered from their bindings,
// every other entry written and (re)bound, superseded atoms deleted with
// everything that refers to them.
Result<ReplacingResult, MemoryError> remember_replacing_keyed_txn(
    Memory& memory, Connection& connection, const std::string& name,
    const RegionAttachment& attachment, AtomRefs atoms,
    std::span<const std::span<const float>> vectors, std::span<const KeyedMacs> macs,
    PendingAtomKeys& pending, const CancelTokenRef& cancel, const UnderWriter& under_writer) {
  ReplacingResult result;
  Result<void, MemoryError> done = run_transaction(connection, [&]() -> Result<void, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    ORV_CHECK(memory.revalidate_region(connection, attachment, name, false));
    // Every key is resolved before any atom is written. bound, outcomes, macs, atoms and vectors
    // all share the entry index i.
    std::vector<std::optional<BoundAtom>> bound;
    bound.reserve(atoms.size());
    for (const KeyedMacs& entry : macs) {
      ORV_CHECK(check_cancel(cancel));
      bound.push_back(ORV_TRY(resolve_idempotency_key(memory, connection, attachment, entry.kind,
                                                      entry.key_mac, ResolveMode::Write)));
    }
    std::vector<std::optional<RememberOutcome>> outcomes(atoms.size());
    // Entry indexes of the atoms to write, since the lists handed to the insert leave replays out.
    // With three entries of which the second is a replay, written is {0, 2}, and ids[1] belongs to
    // entry 2.
    std::vector<std::size_t> written;
    std::vector<const AtomInput*> to_write;
    std::vector<std::span<const float>> to_write_vectors;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      ORV_CHECK(check_cancel(cancel));
      // A bound key with a different request MAC is no conflict here, unlike in answer_bound: the
      // entry falls through and is written, and the old atom is superseded.
      if (bound[i] && same_request_mac(bound[i]->request_mac, macs[i].request_mac)) {
        outcomes[i] = RememberOutcome{bound[i]->atom_id, false};
        continue;
      }
      written.push_back(i);
      to_write.push_back(atoms[i]);
      to_write_vectors.push_back(vectors[i]);
    }
    // Set on an encrypted region only, where it erases the segment's key. It runs inside the
    // transaction ahead of the insert, so its failure ends the call before an atom row is written.
    if (under_writer) ORV_CHECK(under_writer());
    const std::vector<std::int64_t> ids = ORV_TRY(insert_atom_rows(
        memory, connection, attachment, to_write, to_write_vectors, pending, cancel));
    std::vector<std::int64_t> superseded;
    for (std::size_t n = 0; n < written.size(); ++n) {
      ORV_CHECK(check_cancel(cancel));
      const std::size_t i = written[n];
      // A live binding is pointed at the new atom and its old atom queued for deletion; a key
      // without one gets a new binding.
      if (bound[i]) {
        ORV_CHECK(
            write_binding(connection, attachment.region_id, macs[i], ids[n], BindingWrite::Rebind));
        superseded.push_back(bound[i]->atom_id);
      } else {
        ORV_CHECK(
            write_binding(connection, attachment.region_id, macs[i], ids[n], BindingWrite::Insert));
      }
      outcomes[i] = RememberOutcome{ids[n], true};
    }
    if (!superseded.empty()) {
      std::string ids_text;
      for (std::int64_t id : superseded)
        ids_text += (ids_text.empty() ? "" : ", ") + std::to_string(id);
      // The key slots are read before the delete, while the superseded rows are still there;
      // settle_replaced needs them to erase the keys once the commit stands.
      if (attachment.encrypted())
        result.superseded_keys = ORV_TRY(select_atom_key_slots(connection, attachment.region_id,
                                                               attachment.atom_table, ids_text));
      // Comes after the rebinds, so the keys' bindings already name the new atoms when whatever
      // refers to the old ones is removed.
      ORV_CHECK(delete_rows_by_ids(connection, attachment.region_id, attachment.atom_table,
                                   ids_text, true, true));
    }
    // Cache filling: failing it fails nothing but the carry.
    if (!ids.empty())
      result.kept = read_kept_window_append(memory, connection, attachment, ids.front(),
                                            ids.back(), superseded)
                        .value_or(nullptr);
    for (std::optional<RememberOutcome>& outcome : outcomes) {
      if (!outcome) unreachable("every entry is replayed or written");
      result.outcomes.push_back(*outcome);
    }
    return check_cancel(cancel);
  });
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  return result;
}

// After the commit: the superseded atoms' keys are erased (a failure is
// reported while the committed rows stay), and the region's cached ANN
// index follows the write.
Result<void, MemoryError> settle_replaced(Memory& memory, const RegionAttachment& attachment,
                                          const ReplacingResult& result,
                                          const PendingAtomKeys& pending, LifecycleGuard* guard) {
  for (const RememberOutcome& outcome : result.outcomes) raise_max_atom_id(attachment, outcome.id);
  // With no keys to erase, as on a plaintext region, the write is noted together with the window
  // append kept for it. The path below drops the whole cached index instead.
  if (result.superseded_keys.empty() || guard == nullptr) {
    note_atom_table_write(memory, attachment, pending, result.kept.get());
    return {};
  }
  std::vector<AtomSlotRef> slots;
  slots.reserve(result.superseded_keys.size());
  for (const AtomKeyRef& key : result.superseded_keys)
    slots.push_back({static_cast<std::uint64_t>(key.atom_id), key.slot, key.generation});
  ListenerContext context = guard->context();
  // The result is held back, not returned at once: the rows are already committed, so the write
  // generation must rise and the cached index must go even when the erasure fails.
  Result<std::vector<orvanta::SlotErasure>, StorageError> erased =
      memory.core().erase_atom_slots(context, slots);
  memory.core().memory_write_generation().fetch_add(1);
  std::unique_ptr<AnnCacheState> dropped;  // released after the cell's lock
  {
    std::unique_lock<std::shared_mutex> hold(attachment.ann_cell->lock);
    dropped = attachment.ann_cell->take_locked();
  }
  if (!erased) return std::unexpected(MemoryError(std::move(erased).error()));
  return {};
}

}  // namespace

// Stores the atom unless its key is already bound. Validation and the MACs come first, then the
// read-only probe, then the embedding, and only then the locks and the write transaction. A replay
// found by the probe therefore costs no embedding, and a slow embedding holds up no other writer.
Result<RememberOutcome, MemoryError> Memory::remember_if_absent_keyed(
    std::string_view region, const AtomInput& input, std::span<const std::int64_t> sources,
    const sql::JsonValue* evidence_ref, std::string_view key) {
  if (key.empty()) return std::unexpected(invalid("empty idempotency key"));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const RegionUseGuard pinned = ORV_TRY(pin_region(name, attachment, cancel));
  ORV_CHECK(validate_atom_input(attachment, input));
  if (evidence_ref) {
    ORV_CHECK(check_jsonb_representable(*evidence_ref, "evidence"));
    ORV_CHECK(read_limits::check_evidence_fits(*evidence_ref));
  }
  if (input.embedding)
    ORV_CHECK(validate_embedding(name, attachment.embedding_dim, *input.embedding, "passage"));
  // Order and repeats of the sources must not change the request: {3, 1, 3} and {1, 3} both become
  // {1, 3}, so a retry that lists them differently still gets the same request MAC.
  const std::vector<std::int64_t> source_ids = sorted_unique_ids(sources);
  KeyedMacs macs;
  macs.kind = input.kind;
  macs.key_mac = idempotency_key_mac(mac_key_of(attachment), input.kind, key);
  {
    // The block ends the payload text's life as soon as the MAC is made, before the connection is
    // leased and the atom embedded.
    const WipingString payload = ORV_TRY(payload_json_text(input.payload));
    macs.request_mac = ORV_TRY(idempotency_request_mac(mac_key_of(attachment), macs.key_mac,
                                                       input, payload, source_ids, evidence_ref));
  }
  PooledConnection leased = ORV_TRY(lease_connection());
  sql::session::Connection& connection = *leased;
  // The lambda gathers its early returns into stored, so that an error from the probe, the
  // embedding or the write passes through detach_on_missing below.
  Result<RememberOutcome, MemoryError> stored = [&]() -> Result<RememberOutcome, MemoryError> {
    if (std::optional<RememberOutcome> replay =
            ORV_TRY(probe_idempotency_key(*this, connection, name, attachment, macs, cancel)))
      return *replay;
    const PreparedAtomRow row = ORV_TRY(prepare_atom_row(name, attachment, input, cancel));
    // Declared before pending, which is given the guard's pointer and so must be destroyed first.
    KeyedWriteLocks locks(*this, attachment);
    PendingAtomKeys pending(1, locks.guard());
    std::shared_ptr<KeptWindowAppend> kept;
    // The transaction runs first, as an argument; its result, success or failure, then settles the
    // pending keys while the locks are still held.
    const RememberOutcome outcome = ORV_TRY(finish_pending_atom_keys(
        remember_if_absent_keyed_txn(*this, connection, name, attachment, input, row, source_ids,
                                     evidence_ref, macs, pending, cancel, kept),
        pending));
    raise_max_atom_id(attachment, outcome.id);
    if (outcome.inserted) note_atom_table_write(*this, attachment, pending, kept.get());
    return outcome;
  }();
  if (!stored) detach_on_missing(*this, name, attachment.region_id, stored.error());
  return stored;
}

Result<RememberOutcome, MemoryError> Memory::remember_replacing_keyed(std::string_view region,
                                                                      const AtomInput& input,
                                                                      std::string_view key) {
  const KeyedAtom entry{input, std::string(key)};
  std::vector<RememberOutcome> outcomes =
      ORV_TRY(remember_replacing_keyed_batch(region, {&entry, 1}));
  if (outcomes.empty()) return std::unexpected(invalid("keyed replace returned no outcome"));
  return outcomes.front();
}

// Writes the batch in one transaction, all entries or none. There is no probe here: the embedding
// step takes every atom before any key is looked up, replays included.
Result<std::vector<RememberOutcome>, MemoryError> Memory::remember_replacing_keyed_batch(
    std::string_view region, std::span<const KeyedAtom> entries) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  if (entries.empty()) return std::vector<RememberOutcome>{};
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  // Refusing a repeated key matters later: the transaction resolves all keys before it writes, so
  // two entries of one kind sharing a new key would both look unbound and both try to insert a
  // binding.
  const KeyedEntries split = ORV_TRY(split_keyed_entries(entries));
  const std::vector<const AtomInput*>& atoms = split.atoms;
  const std::vector<std::string_view>& keys = split.keys;
  const RegionUseGuard pinned = ORV_TRY(pin_region(name, attachment, cancel));
  const BatchVectors vectors = ORV_TRY(embed_inputs(name, attachment, atoms, cancel));
  const std::vector<KeyedMacs> macs =
      ORV_TRY(keyed_request_macs(mac_key_of(attachment), atoms, keys));
  PooledConnection leased = ORV_TRY(lease_connection());
  sql::session::Connection& connection = *leased;
  Result<std::vector<RememberOutcome>, MemoryError> stored =
      [&]() -> Result<std::vector<RememberOutcome>, MemoryError> {
    KeyedWriteLocks locks(*this, attachment);
    ORV_CHECK(check_cancel(cancel));
    std::optional<SegmentRetirement> segment;
    UnderWriter under_writer;
    LifecycleGuard* guard = locks.guard();
    if (guard != nullptr) {
      // Done before the segment's key can be erased, so a batch refused for an atom in use leaves
      // the segment as it was.
      ORV_CHECK(check_superseded_atoms_not_in_use(*this, connection, attachment, macs));
      segment = ORV_TRY(SegmentRetirement::plan(*core_, connection, attachment.region_id,
                                                attachment.atom_table));
      under_writer = [&]() { return segment->erase_key(*guard); };
    }
    // Sized for the whole batch, since the number of replays is not known until the transaction
    // has resolved the keys.
    PendingAtomKeys pending(atoms.size(), guard);
    Result<ReplacingResult, MemoryError> written =
        remember_replacing_keyed_txn(*this, connection, name, attachment, atoms, vectors.views,
                                     macs, pending, cancel, under_writer);
    // The result stays wrapped until the pending keys and the segment have been settled, so both
    // steps also run after a failed transaction; only then does ORV_TRY return the error.
    Result<ReplacingResult, MemoryError> settled =
        finish_pending_atom_keys(std::move(written), pending);
    if (segment) segment->finish(connection, *guard);
    ReplacingResult result = ORV_TRY(std::move(settled));
    // A failed key erasure makes the call report an error although the atoms are committed. A
    // retry with the same entries then finds their bindings, while these are live, with equal
    // request MACs and gets replays with inserted false.
    ORV_CHECK(settle_replaced(*this, attachment, result, pending, locks.guard()));
    return std::move(result.outcomes);
  }();
  if (!stored) detach_on_missing(*this, name, attachment.region_id, stored.error());
  return stored;
}

}  // namespace orvanta::mem
