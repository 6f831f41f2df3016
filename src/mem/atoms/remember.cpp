// Memory::remember and Memory::remember_batch, and the helpers the keyed
// remember paths share with them.
#include "mem/atoms/remember.h"

#include <fmt/core.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/database_core.h"
#include "core/fault_point.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/pending_atom_keys.h"
#include "mem/connection_pool.h"
#include "mem/edges/edge_kind.h"
#include "mem/edges/edges.h"
#include "mem/embedding_checks.h"
#include "mem/json_checks.h"
#include "mem/engine.h"
#include "mem/lifecycle_guard.h"
#include "mem/model_interfaces.h"
#include "mem/recall/plain_window.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::session::Connection;

// One embedding call between two cancel checks; a token tripped during the
// call discards whatever it returned.
Result<EmbeddingVectors, MemoryError> embed_texts(Embedder& embedder, TextList texts,
                                                  const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  Result<EmbeddingVectors, EmbedError> vectors = embedder.embed_with_cancel(texts, cancel.get());
  ORV_CHECK(check_cancel(cancel));
  if (!vectors) return std::unexpected(embed_failure(std::move(vectors).error()));
  return std::move(*vectors);
}

// The locked part of a remember: the key-lifecycle lock (encrypted regions
// only), the memory write lock, one transaction, the pending keys' finish.
// Both locks are released when this returns.
template <class Body>
Result<std::int64_t, MemoryError> write_locked(Memory& memory, const RegionAttachment& attachment,
                                               std::size_t new_atoms, Body&& body) {
  PooledConnection leased = ORV_TRY(memory.lease_connection());
  sql::session::Connection& connection = *leased;
  std::optional<LifecycleGuard> guard;
  if (attachment.encrypted()) guard.emplace(memory.core_ref());
  std::lock_guard<ByteLock> write_lock(memory.core().memory_write_lock());
  PendingAtomKeys pending(new_atoms, guard ? &*guard : nullptr);
  std::int64_t last_id = 0;
  std::shared_ptr<KeptWindowAppend> kept;
  Result<void, MemoryError> written =
      run_transaction(connection, [&]() -> Result<void, MemoryError> {
        last_id = ORV_TRY(body(connection, pending));
        // The body inserted `new_atoms` atoms of consecutive ids ending at
        // `last_id`, and no supersedes edge. Reading them is cache filling:
        // failing it fails nothing but the carry.
        if (!attachment.encrypted())
          kept = read_kept_window_append(memory, connection, attachment,
                                         last_id - static_cast<std::int64_t>(new_atoms) + 1,
                                         last_id)
                     .value_or(nullptr);
        return {};
      });
  ORV_CHECK(finish_pending_atom_keys(std::move(written), pending));
  raise_max_atom_id(attachment, last_id);
  note_atom_table_write(memory, attachment, pending, kept.get());
  return last_id;
}

}  // namespace

Result<void, MemoryError> validate_score_confidence(float score, float confidence) {
  if (!std::isfinite(score)) return std::unexpected(invalid("atom importance must be finite"));
  if (!std::isfinite(confidence)) return std::unexpected(invalid("atom confidence must be finite"));
  if (confidence < 0.0F || confidence > 1.0F)
    return std::unexpected(invalid("atom confidence must be between 0 and 1"));
  return {};
}

Result<void, MemoryError> validate_atom_input(const RegionAttachment& attachment,
                                              const AtomInput& input) {
  ORV_CHECK(validate_score_confidence(input.score, input.confidence));
  // A plaintext region's payload reads back from JSONB, a sealed one as the
  // JSON text it was written as.
  ORV_CHECK(read_limits::check_atom_fits(
      input.kind.size(), input.text.size(), input.payload,
      attachment.encrypted() ? NumberTexts::AsHeld : NumberTexts::AsJsonb));
  if (!attachment.encrypted()) ORV_CHECK(check_jsonb_representable(input.payload, "payload"));
  return {};
}

Result<PreparedAtomRow, MemoryError> prepare_atom_row(const std::string& region,
                                                      const RegionAttachment& attachment,
                                                      const AtomInput& input,
                                                      const CancelTokenRef& cancel) {
  ORV_CHECK(validate_atom_input(attachment, input));
  PreparedAtomRow row;
  if (input.embedding) {
    row.vector = *input.embedding;
  } else {
    const std::string_view text = input.text;
    EmbeddingVectors vectors = ORV_TRY(embed_texts(*attachment.embedder, {&text, 1}, cancel));
    if (vectors.empty()) return std::unexpected(invalid("embedder returned no vector"));
    row.vector = std::move(vectors.front());
  }
  ORV_CHECK(validate_embedding(region, attachment.embedding_dim, row.vector, "passage"));
  // A plaintext row takes its payload from the tree (atom_rows.h).
  if (attachment.encrypted()) row.payload_json = ORV_TRY(payload_json_text(input.payload));
  row.created_at = created_at_value(input);
  row.expires_at = expires_at_value(input);
  row.immutable = input.immutable;
  return row;
}

Result<BatchVectors, MemoryError> embed_inputs(const std::string& region,
                                               const RegionAttachment& attachment,
                                               AtomRefs atoms, const CancelTokenRef& cancel,
                                               InputsChecked checked) {
  std::vector<std::string_view> texts;
  for (const AtomInput* atom : atoms) {
    ORV_CHECK(check_cancel(cancel));
    if (checked == InputsChecked::No) ORV_CHECK(validate_atom_input(attachment, *atom));
    if (!atom->embedding) texts.push_back(atom->text);
  }
  BatchVectors vectors;
  if (!texts.empty()) {
    vectors.computed = ORV_TRY(embed_texts(*attachment.embedder, texts, cancel));
    if (vectors.computed.size() != texts.size())
      return std::unexpected(invalid(fmt::format("embedder returned {} vectors for {} texts",
                                                 vectors.computed.size(), texts.size())));
  }
  vectors.views.reserve(atoms.size());
  std::size_t next_computed = 0;
  for (const AtomInput* atom : atoms) {
    ORV_CHECK(check_cancel(cancel));
    vectors.views.push_back(atom->embedding
                                ? std::span<const float>(*atom->embedding)
                                : std::span<const float>(vectors.computed[next_computed++]));
    if (checked == InputsChecked::Yes && atom->embedding) continue;
    ORV_CHECK(
        validate_embedding(region, attachment.embedding_dim, vectors.views.back(), "passage"));
  }
  return vectors;
}

Result<void, MemoryError> link_atom_sources(Connection& connection, std::int64_t atom_id,
                                            std::span<const std::int64_t> sources,
                                            const sql::JsonValue* evidence_ref) {
  for (std::int64_t source : sources) {
    if (source == atom_id) return std::unexpected(MemoryError::Cycle{atom_id, atom_id});
    ORV_CHECK(upsert_edge(connection, atom_id, source, EdgeKind::DerivedFrom, evidence_ref, 1.0f));
  }
  return {};
}

void raise_max_atom_id(const RegionAttachment& attachment, std::int64_t id) {
  std::atomic<std::int64_t>& max_id = *attachment.max_atom_id;
  std::int64_t seen = max_id.load(std::memory_order_relaxed);
  while (seen < id && !max_id.compare_exchange_weak(seen, id, std::memory_order_relaxed)) {
  }
}

void note_atom_table_write(Memory& memory, const RegionAttachment& attachment,
                           const PendingAtomKeys& pending, KeptWindowAppend* kept) {
  if (!attachment.encrypted()) {
    if (kept == nullptr) return;
    (void)fault_point("remember.committed");  // tests write the table here
    carry_kept_window(memory, attachment, *kept);
    return;
  }
  const std::uint64_t before = memory.core().memory_write_generation().fetch_add(1);
  (void)fault_point("remember.committed");  // tests write the table here
  Result<AtomTableSnapshot, MemoryError> table =
      atom_table_snapshot(memory.core(), attachment.atom_table);
  std::unique_ptr<AnnCacheState> dropped;  // released after the cell's lock
  std::unique_lock<std::shared_mutex> hold(attachment.ann_cell->lock);
  AnnCacheCell& cell = *attachment.ann_cell;
  if (!table) {
    dropped = cell.take_locked();
    return;
  }
  // Only a state (or a build in flight) current up to this very write is
  // carried forward; one that is already behind stays behind, to be rebuilt
  // after the next recall. Behind means an engine write it missed (the
  // counter) or any other commit to the table: the table it was made for is
  // not the one this write began from, or another commit (of any table: the
  // generation counts them all) came between this write and the read above.
  const std::optional<AtomTableSnapshot>& start = pending.table_before();
  const bool only_this_write = start && table->generation == start->generation + 1;
  const auto current = [&](std::uint64_t generation, const AtomTableState& state) {
    return only_this_write && generation == before && state == start->state;
  };
  if (cell.building != nullptr &&
      current(cell.building->write_generation, cell.building->table_state)) {
    cell.building->write_generation = before + 1;
    cell.building->table_state = table->state;
  }
  AnnCacheState* state = cell.state.get();
  if (state == nullptr || !current(state->write_generation, state->table_state)) return;
  state->write_generation = before + 1;
  state->table_state = table->state;
}

Result<std::int64_t, MemoryError> Memory::remember(std::string_view region, const AtomInput& input,
                                                   std::span<const std::int64_t> sources,
                                                   const sql::JsonValue* evidence_ref) {
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const RegionUseGuard pinned = ORV_TRY(pin_region(name, attachment, cancel));
  if (evidence_ref) {
    ORV_CHECK(check_jsonb_representable(*evidence_ref, "evidence"));
    ORV_CHECK(read_limits::check_evidence_fits(*evidence_ref));
  }
  const PreparedAtomRow row = ORV_TRY(prepare_atom_row(name, attachment, input, cancel));
  const std::vector<std::int64_t> source_ids = sorted_unique_ids(sources);
  Result<std::int64_t, MemoryError> stored = write_locked(
      *this, attachment, 1,
      [&](Connection& connection, PendingAtomKeys& pending) -> Result<std::int64_t, MemoryError> {
        ORV_CHECK(check_cancel(cancel));
        ORV_CHECK(revalidate_region(connection, attachment, name, false));
        ORV_CHECK(live_atoms_among(*this, connection, atom_table_of(attachment), name, source_ids));
        const std::int64_t id = ORV_TRY(next_meta_id(connection, "next_atom_id", 1, attachment.atom_table));
        ORV_CHECK(insert_atom_row(*this, connection, attachment, input, id, row, pending));
        ORV_CHECK(link_atom_sources(connection, id, source_ids, evidence_ref));
        ORV_CHECK(check_cancel(cancel));
        return id;
      });
  if (!stored) {
    detach_on_missing(*this, name, attachment.region_id, stored.error());
    return std::unexpected(settle_cancelled(std::move(stored).error(), cancel));
  }
  return stored;
}

Result<std::vector<std::int64_t>, MemoryError> Memory::remember_batch(
    std::string_view region, std::span<const AtomInput> atoms) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  if (atoms.empty()) return std::vector<std::int64_t>{};
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  const RegionUseGuard pinned = ORV_TRY(pin_region(name, attachment, cancel));
  const std::vector<const AtomInput*> refs = atom_refs(atoms);
  const BatchVectors vectors = ORV_TRY(embed_inputs(name, attachment, refs, cancel));
  std::vector<std::int64_t> ids;
  // The memory write lock is taken here too: the page store has one writer
  // and refuses a second at once, so batches of two threads must queue.
  Result<std::int64_t, MemoryError> stored = write_locked(
      *this, attachment, atoms.size(),
      [&](Connection& connection, PendingAtomKeys& pending) -> Result<std::int64_t, MemoryError> {
        ORV_CHECK(check_cancel(cancel));
        ORV_CHECK(revalidate_region(connection, attachment, name, false));
        ids = ORV_TRY(
            insert_atom_rows(*this, connection, attachment, refs, vectors.views, pending, cancel));
        ORV_CHECK(check_cancel(cancel));
        return ids.back();
      });
  if (!stored) {
    detach_on_missing(*this, name, attachment.region_id, stored.error());
    return std::unexpected(settle_cancelled(std::move(stored).error(), cancel));
  }
  return ids;
}

}  // namespace orvanta::mem
