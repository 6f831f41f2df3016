// Memory::remember_if_absent_keyed_batch: keyed remembering of many entries
// that never replaces a live key. A read-only pre-check answers a batch of
// pure replays without embedding; otherwise every entry is resolved again in
// the write transaction (a key bound meanwhile replays or conflicts there),
// unless nothing was committed in between and the key had no binding, and
// all inserts and bindings share one commit.
#include <optional>
#include <string>
#include <vector>

#include "common/internal_error.h"
#include "core/database_core.h"
#include "mem/atoms/idempotency.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/atoms/keyed_steps.h"
#include "mem/atoms/pending_atom_keys.h"
#include "mem/atoms/remember.h"
#include "mem/connection_pool.h"
#include "mem/embedding_checks.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/plain_window.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::session::Connection;

struct KeyedBatch {
  Memory& memory;
  const RegionAttachment& attachment;
  const std::string& name;  // folded
  AtomRefs atoms;
  std::span<const KeyedMacs> macs;
  const CancelTokenRef& cancel;
};

// What the read-only pre-check found: every entry's replay when all are
// replays; else the commit it read and which entries' keys had no binding
// row there.
struct Precheck {
  std::optional<std::vector<RememberOutcome>> replays;
  std::optional<std::uint64_t> commit;
  std::vector<bool> unbound;  // by entry
};

// Resolves every entry (nothing is deleted here). On an encrypted region
// under the key-lifecycle lock, so that no key slot is erased mid-read.
Result<Precheck, MemoryError> keyed_batch_precheck(Connection& connection,
                                                   const KeyedBatch& batch) {
  std::optional<LifecycleGuard> guard;
  if (batch.attachment.encrypted()) guard.emplace(batch.memory.core_ref());
  Precheck found;
  std::vector<RememberOutcome> replays;
  bool complete = true;
  ORV_CHECK(run_transaction(
      connection,
      [&]() -> Result<void, MemoryError> {
        ORV_CHECK(check_cancel(batch.cancel));
        ORV_CHECK(batch.memory.revalidate_region(connection, batch.attachment, batch.name, false));
        found.commit = connection.snapshot_commit();
        found.unbound.assign(batch.macs.size(), false);
        for (std::size_t i = 0; i < batch.macs.size(); ++i) {
          ORV_CHECK(check_cancel(batch.cancel));
          const KeyedMacs& entry = batch.macs[i];
          bool row_found = true;
          const std::optional<BoundAtom> bound = ORV_TRY(
              resolve_idempotency_key(batch.memory, connection, batch.attachment, entry.kind,
                                      entry.key_mac, ResolveMode::ReadOnly, &row_found));
          found.unbound[i] = !row_found;
          const std::optional<RememberOutcome> replay =
              ORV_TRY(answer_bound(bound, entry.request_mac));
          if (replay)
            replays.push_back(*replay);
          else
            complete = false;
        }
        return check_cancel(batch.cancel);
      },
      "BEGIN READ ONLY"));
  if (complete) found.replays = std::move(replays);
  return found;
}

// The write transaction: every key resolved again (dead bindings deleted),
// the free entries inserted in one call and bound, outcomes in input order.
// When it reads the very commit the pre-check read, a key that had no
// binding row there has none now either and is not looked up again.
Result<std::vector<RememberOutcome>, MemoryError> remember_if_absent_keyed_batch_txn(
    Connection& connection, const KeyedBatch& batch, const Precheck& precheck,
    std::span<const std::span<const float>> vectors, PendingAtomKeys& pending,
    std::shared_ptr<KeptWindowAppend>& kept) {
  std::vector<RememberOutcome> outcomes;
  Result<void, MemoryError> done = run_transaction(connection, [&]() -> Result<void, MemoryError> {
    ORV_CHECK(check_cancel(batch.cancel));
    ORV_CHECK(batch.memory.revalidate_region(connection, batch.attachment, batch.name, false));
    const bool same_commit = precheck.commit.has_value() &&
                             connection.snapshot_commit() == precheck.commit &&
                             precheck.unbound.size() == batch.atoms.size();
    std::vector<std::optional<RememberOutcome>> answered(batch.atoms.size());
    std::vector<std::size_t> pending_entries;
    std::vector<const AtomInput*> to_insert;
    std::vector<std::span<const float>> to_insert_vectors;
    for (std::size_t i = 0; i < batch.atoms.size(); ++i) {
      ORV_CHECK(check_cancel(batch.cancel));
      if (same_commit && precheck.unbound[i]) {
        pending_entries.push_back(i);
        continue;
      }
      const KeyedMacs& entry = batch.macs[i];
      const std::optional<BoundAtom> bound =
          ORV_TRY(resolve_idempotency_key(batch.memory, connection, batch.attachment, entry.kind,
                                          entry.key_mac, ResolveMode::Write));
      answered[i] = ORV_TRY(answer_bound(bound, entry.request_mac));
      if (answered[i]) continue;
      pending_entries.push_back(i);
    }
    if (pending_entries.size() != batch.atoms.size()) {
      for (std::size_t i : pending_entries) {
        to_insert.push_back(batch.atoms[i]);
        to_insert_vectors.push_back(vectors[i]);
      }
    }
    // A batch of new keys only inserts its inputs as given.
    const bool all_new = pending_entries.size() == batch.atoms.size();
    const std::vector<std::int64_t> ids = ORV_TRY(insert_atom_rows(
        batch.memory, connection, batch.attachment, all_new ? batch.atoms : AtomRefs(to_insert),
        all_new ? vectors : std::span<const std::span<const float>>(to_insert_vectors), pending,
        batch.cancel));
    if (ids.size() != pending_entries.size())
      unreachable("insert_atom_rows returns one id per input");
    for (std::size_t n = 0; n < pending_entries.size(); ++n) {
      ORV_CHECK(check_cancel(batch.cancel));
      const std::size_t i = pending_entries[n];
      ORV_CHECK(write_binding(connection, batch.attachment.region_id, batch.macs[i], ids[n],
                              BindingWrite::Insert));
      answered[i] = RememberOutcome{ids[n], true};
    }
    // Cache filling: failing it fails nothing but the carry.
    if (!ids.empty())
      kept = read_kept_window_append(batch.memory, connection, batch.attachment, ids.front(),
                                     ids.back())
                 .value_or(nullptr);
    ORV_CHECK(check_cancel(batch.cancel));
    outcomes.reserve(answered.size());
    for (const std::optional<RememberOutcome>& outcome : answered) {
      if (!outcome) unreachable("every entry is replayed or inserted");
      outcomes.push_back(*outcome);
    }
    return {};
  });
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), batch.cancel));
  return outcomes;
}

}  // namespace

Result<std::vector<RememberOutcome>, MemoryError> Memory::remember_if_absent_keyed_batch(
    std::string_view region, std::span<const KeyedAtom> entries) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  if (entries.empty()) return std::vector<RememberOutcome>{};
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  const KeyedEntries split = ORV_TRY(split_keyed_entries(entries));
  const std::vector<const AtomInput*>& atoms = split.atoms;
  const std::vector<std::string_view>& keys = split.keys;
  const RegionUseGuard pinned = ORV_TRY(pin_region(name, attachment, cancel));
  // Checked before the pre-check, so that a replay of an invalid entry is
  // refused too; embed_inputs below relies on it.
  for (const AtomInput* atom : atoms) {
    ORV_CHECK(validate_atom_input(attachment, *atom));
    if (atom->embedding)
      ORV_CHECK(validate_embedding(name, attachment.embedding_dim, *atom->embedding, "passage"));
  }
  const std::vector<KeyedMacs> macs =
      ORV_TRY(keyed_request_macs(mac_key_of(attachment), atoms, keys));
  const KeyedBatch batch{*this, attachment, name, atoms, macs, cancel};
  PooledConnection leased = ORV_TRY(lease_connection());
  sql::session::Connection& connection = *leased;
  Result<std::vector<RememberOutcome>, MemoryError> stored =
      [&]() -> Result<std::vector<RememberOutcome>, MemoryError> {
    Precheck precheck = ORV_TRY(keyed_batch_precheck(connection, batch));
    if (precheck.replays) return std::move(*precheck.replays);
    // The model runs with no database lock held.
    const BatchVectors vectors =
        ORV_TRY(embed_inputs(name, attachment, atoms, cancel, InputsChecked::Yes));
    KeyedWriteLocks locks(*this, attachment);
    PendingAtomKeys pending(atoms.size(), locks.guard());
    std::shared_ptr<KeptWindowAppend> kept;
    std::vector<RememberOutcome> outcomes = ORV_TRY(finish_pending_atom_keys(
        remember_if_absent_keyed_batch_txn(connection, batch, precheck, vectors.views, pending,
                                           kept),
        pending));
    bool inserted = false;
    for (const RememberOutcome& outcome : outcomes) {
      if (!outcome.inserted) continue;
      raise_max_atom_id(attachment, outcome.id);
      inserted = true;
    }
    if (inserted) note_atom_table_write(*this, attachment, pending, kept.get());
    return outcomes;
  }();
  if (!stored) detach_on_missing(*this, name, attachment.region_id, stored.error());
  return stored;
}

}  // namespace orvanta::mem
