#include "mem/lifecycle/fetch.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <string>
#include <unordered_set>

#include "core/database_core.h"
#include "crypto/key_wrap.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/remember.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"

namespace orvanta::mem {
namespace {

using sql::Value;
using sql::session::Connection;

constexpr std::size_t kFetchIdChunk = 4096;

// The first slot of `id` in an open-addressed table of `slots` (a power of
// two): the high bits of a Fibonacci hash.
std::size_t id_slot(std::int64_t id, std::size_t slots) {
  const std::uint64_t mixed = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(mixed >> (64 - std::countr_zero(slots))) & (slots - 1);
}

// Selects `columns` of the live rows of the region among the ids, a chunk
// at a time, and hands each chunk's rows to `per_chunk`; the token is polled
// before each chunk and once after the last. Now is read once for them all;
// a chunk's rows come from one read-only snapshot.
template <class PerChunk>
Result<void, MemoryError> query_chunks(Connection& connection, std::string_view columns,
                                       std::string_view atom_table, std::int64_t region_id,
                                       std::span<const std::int64_t> ids,
                                       const CancelTokenRef& cancel, PerChunk&& per_chunk) {
  const AtomTableRef table{atom_table, region_id, false};
  const std::int64_t now = now_micros();
  std::vector<sql::Row> rows;
  for (std::size_t at = 0; at < ids.size(); at += kFetchIdChunk) {
    ORV_CHECK(check_cancel(cancel));
    const std::span<const std::int64_t> chunk =
        ids.subspan(at, std::min(kFetchIdChunk, ids.size() - at));
    rows.clear();
    const auto select = [&]() {
      return select_unexpired_rows(connection, columns, table, now, chunk, rows);
    };
    // One id is one statement, whose snapshot is the chunk's without a
    // transaction around it.
    if (chunk.size() == 1)
      ORV_CHECK(select());
    else
      ORV_CHECK(run_transaction(connection, select, "BEGIN READ ONLY"));
    ORV_CHECK(per_chunk(std::span<sql::Row>(rows)));
  }
  return check_cancel(cancel);
}

// The atoms of `ids`, read by `read(order)`, which cuts its chunks from
// `order` and keeps each atom at its requested place. The request order is
// the general road. A request of several chunks read with
// no row or SQL read budget to charge is cut from the ids in ascending order
// instead: each chunk then reads only the leaves of its own id range, so a
// leaf holding ids of several chunks is read once rather than once per chunk
// (about half the pages for 10k random ids of a large table). The atoms are
// the same, each at its requested place; when that road fails for any reason
// but cancellation, the request-order chunks are read again, so the error is
// the one their first bad row gives.
template <class Read>
Result<AtomMap, MemoryError> read_in_fewest_leaves(std::span<const std::int64_t> ids,
                                                   const CancelTokenRef& cancel, Read&& read) {
  if (ids.size() <= kFetchIdChunk || read_limits::current_budget(BudgetStack::Rows) ||
      sql::session::innermost_read_budget())
    return read(ids);
  std::vector<std::int64_t> ascending(ids.begin(), ids.end());
  std::sort(ascending.begin(), ascending.end());
  Result<AtomMap, MemoryError> fetched = read(std::span<const std::int64_t>(ascending));
  if (fetched || cancel_requested(cancel)) return fetched;
  return read(ids);
}

}  // namespace

Result<void, MemoryError> check_unique_ids(std::span<const std::int64_t> ids) {
  std::unordered_set<std::int64_t> seen;
  seen.reserve(ids.size());
  for (std::int64_t id : ids) {
    if (!seen.insert(id).second)
      return std::unexpected(invalid(fmt::format("atom ids must be unique; duplicate id {}", id)));
  }
  return {};
}

AtomMap::AtomMap(std::span<const std::int64_t> ids) : atoms_(ids.size()) {
  std::size_t slots = 16;
  while (slots < 2 * ids.size()) slots *= 2;
  slot_ids_.assign(slots, 0);
  slot_places_.assign(slots, 0);
  for (std::size_t place = 0; place < ids.size(); ++place) {
    std::size_t slot = id_slot(ids[place], slots);
    while (slot_places_[slot] != 0) slot = (slot + 1) & (slots - 1);
    slot_ids_[slot] = ids[place];
    slot_places_[slot] = static_cast<std::uint32_t>(place + 1);
  }
}

std::optional<std::size_t> AtomMap::place_of(std::int64_t id) const {
  if (slot_ids_.empty()) return std::nullopt;
  const std::size_t mask = slot_ids_.size() - 1;
  for (std::size_t slot = id_slot(id, slot_ids_.size());; slot = (slot + 1) & mask) {
    if (slot_places_[slot] == 0) return std::nullopt;
    if (slot_ids_[slot] == id) return slot_places_[slot] - 1;
  }
}

void AtomMap::insert_or_assign(std::int64_t id, UnsealedAtom atom) {
  if (const std::optional<std::size_t> place = place_of(id)) atoms_[*place] = std::move(atom);
}

std::optional<UnsealedAtom>* AtomMap::place_for(std::int64_t id) {
  const std::optional<std::size_t> place = place_of(id);
  return place ? &atoms_[*place] : nullptr;
}

std::vector<std::optional<UnsealedAtom>> AtomMap::take_in_request_order() {
  std::vector<std::optional<UnsealedAtom>> atoms = std::move(atoms_);
  atoms_.clear();
  return atoms;
}

Result<AtomMap, MemoryError> fetch_plain_by_ids(Connection& connection, std::string_view atom_table,
                                                std::int64_t region_id,
                                                std::span<const std::int64_t> ids,
                                                const CancelTokenRef& cancel) {
  return read_in_fewest_leaves(
      ids, cancel, [&](std::span<const std::int64_t> order) -> Result<AtomMap, MemoryError> {
        AtomMap fetched(ids);
        ORV_CHECK(query_chunks(
            connection, kPlainAtomColumns, atom_table, region_id, order, cancel,
            [&](std::span<sql::Row> rows) -> Result<void, MemoryError> {
              for (sql::Row& row : rows) {
                ORV_CHECK(check_cancel(cancel));
                // Decoded straight into its requested place (a second row
                // of the id replaces the first). Its columns were plaintext
                // rows of the SQL layer, freed unwiped as they are.
                std::optional<UnsealedAtom>* place =
                    !row.empty() && row[0].is(sql::TypeTag::Integer)
                        ? fetched.place_for(row[0].as_integer())
                        : nullptr;
                if (place != nullptr) {
                  UnsealedAtom& atom = place->emplace();
                  atom.wipe_on_release = false;
                  ORV_CHECK(decode_atom_row_into(row, atom));
                } else {
                  // Its error, or an atom of an id not requested, released.
                  ORV_CHECK(decode_atom_row(row));
                }
                release_row(row);
              }
              return {};
            }));
        return fetched;
      });
}

Result<AtomMap, MemoryError> fetch_sealed_by_ids(Connection& connection, DatabaseCore& core,
                                                 std::string_view atom_table,
                                                 std::int64_t region_id, KeyView atom_wrap_key,
                                                 std::span<const std::int64_t> ids,
                                                 const CancelTokenRef& cancel) {
  KeyUnwrapper unwrapper(atom_wrap_key);
  return read_in_fewest_leaves(
      ids, cancel, [&](std::span<const std::int64_t> order) -> Result<AtomMap, MemoryError> {
        AtomMap fetched(ids);
        ORV_CHECK(query_chunks(
            connection, kSealedAtomColumns, atom_table, region_id, order, cancel,
            [&](std::span<sql::Row> rows) -> Result<void, MemoryError> {
              const std::vector<AtomKeyEntry> keys = ORV_TRY(
                  collect_key_rows(core, rows, kSealedKeySlotColumn, kSealedKeyGenColumn));
              for (std::size_t i = 0; i < rows.size() && i < keys.size(); ++i) {
                ORV_CHECK(check_cancel(cancel));
                const std::int64_t id = ORV_TRY(expect_integer(rows[i][0]));
                if (keys[i].live == 0) continue;  // its key was erased: no longer an atom
                std::optional<UnsealedAtom> atom =
                    ORV_TRY(decode_sealed_atom_row(rows[i], id, keys[i], unwrapper, nullptr));
                release_row(rows[i]);
                if (atom) fetched.insert_or_assign(id, std::move(*atom));
              }
              return {};
            }));
        return fetched;
      });
}

std::vector<std::optional<UnsealedAtom>> order_by_requested_ids(std::span<const std::int64_t>,
                                                                AtomMap& fetched) {
  return fetched.take_in_request_order();
}

Result<void, MemoryError> charge_fetched_atoms(std::vector<std::optional<UnsealedAtom>>& atoms) {
  for (const std::optional<UnsealedAtom>& atom : atoms) {
    if (!atom) continue;
    Result<void, MemoryError> charged = read_limits::charge_atom(
        BudgetStack::Results, atom->kind.size(), atom->text.size(), atom->payload);
    if (charged) continue;
    for (std::optional<UnsealedAtom>& held : atoms) {
      if (held) held->wipe();
    }
    return charged;
  }
  return {};
}

namespace {

// Revalidation and the read: an encrypted region is read under the
// key-lifecycle lock, so that no key is erased meanwhile; a plaintext one
// under a region-use count taken before that lock is given back.
Result<AtomMap, MemoryError> read_requested(Memory& memory, const std::string& name,
                                            const RegionAttachment& attachment,
                                            std::span<const std::int64_t> ids,
                                            const CancelTokenRef& cancel) {
  AtomMap fetched;
  ORV_CHECK(with_revalidated_region(
      memory, name, attachment,
      [&](Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        if (attachment.encrypted())
          fetched = ORV_TRY(fetch_sealed_by_ids(connection, memory.core(), attachment.atom_table,
                                                attachment.region_id,
                                                attachment.atom_wrap_key->span(), ids, cancel));
        else
          fetched = ORV_TRY(fetch_plain_by_ids(connection, attachment.atom_table,
                                               attachment.region_id, ids, cancel));
        return {};
      }));
  return fetched;
}

}  // namespace

Result<std::vector<std::optional<UnsealedAtom>>, MemoryError> Memory::fetch_by_ids(
    std::string_view region, std::span<const std::int64_t> ids) {
  ORV_CHECK(check_unique_ids(ids));
  if (ids.empty()) return std::vector<std::optional<UnsealedAtom>>{};
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  Result<AtomMap, MemoryError> fetched = read_requested(*this, name, attachment, ids, cancel);
  if (!fetched) return std::unexpected(settle_cancelled(std::move(fetched).error(), cancel));
  ORV_CHECK(check_cancel(cancel));
  std::vector<std::optional<UnsealedAtom>> ordered = order_by_requested_ids(ids, *fetched);
  ORV_CHECK(charge_fetched_atoms(ordered));
  return ordered;
}

Result<std::vector<UnsealedAtom>, MemoryError> Memory::fetch(std::string_view region,
                                                             const FetchQuery& query) {
  std::vector<UnsealedAtom> page = ORV_TRY(scan_atoms(region, query));
  // At a refusal the page is released, and every atom wipes its text and
  // payload as it goes; the charges made before stay made.
  for (const UnsealedAtom& atom : page)
    ORV_CHECK(read_limits::charge_atom(BudgetStack::Results, atom.kind.size(), atom.text.size(),
                                       atom.payload));
  return page;
}

Result<std::vector<UnsealedAtom>, MemoryError> Memory::fetch_kind(
    std::string_view region, std::string_view kind, const sql::JsonValue* payload_filter,
    std::uint64_t limit) {
  FetchQuery query;
  query.kind = std::string(kind);
  if (payload_filter != nullptr) query.payload_filter = *payload_filter;
  query.limit = limit;
  return fetch(region, query);
}

}  // namespace orvanta::mem
