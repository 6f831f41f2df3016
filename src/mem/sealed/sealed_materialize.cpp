#include "mem/sealed/sealed_materialize.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/prefetch.h"
#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/atoms/live_atoms.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/recall/read_limits.h"
#include "mem/sealed/sealed_body.h"
#include "mem/sealed/sealed_rows.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::Value;

std::vector<std::int64_t> entry_ids(std::span<const WindowEntry> entries) {
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  for (const WindowEntry& entry : entries) ids.push_back(entry.id);
  return ids;
}

// The entries that some 'supersedes' edge points at, in entry order. The
// edge table alone is read: the join below reads both sides' atom rows whole
// (sealed bodies included), so it runs only over these ids, and not at all
// when none is reached. Edges whose ends are gone or in another region only
// put an id in the join; the join alone decides.
Result<std::vector<std::int64_t>, MemoryError> entries_reached_by_supersedes(
    const MaterializeInput& input) {
  std::vector<std::int64_t> reached;
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      input.request.connection, "SELECT dst_id FROM memory_edges WHERE kind = 'supersedes'", {}));
  if (rows.rows.empty()) return reached;
  std::unordered_set<std::int64_t> targets;
  targets.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    if (row.empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    targets.insert(ORV_TRY(expect_integer(row[0])));
  }
  for (const WindowEntry& entry : input.entries) {
    if (targets.contains(entry.id)) reached.push_back(entry.id);
  }
  return reached;
}

// The ids among the entries that a live, unexpired atom of the region
// supersedes through a live edge.
Result<std::unordered_set<std::int64_t>, MemoryError> superseded_ids(
    const MaterializeInput& input, std::int64_t now) {
  const std::vector<std::int64_t> reached = ORV_TRY(entries_reached_by_supersedes(input));
  if (reached.empty()) return std::unordered_set<std::int64_t>();
  const SealedWindowRequest& request = input.request;
  const std::string& table = request.attachment.atom_table;
  std::vector<Value> params;
  params.reserve(reached.size() + 2);
  std::string placeholders;
  for (const std::int64_t id : reached) {
    params.push_back(Value::integer(id));
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += fmt::format("${}", params.size());
  }
  params.push_back(Value::integer(request.attachment.region_id));
  const std::size_t region_param = params.size();
  params.push_back(Value::timestamp(now));
  const std::size_t now_param = params.size();
  const std::string sql = fmt::format(
      "SELECT e.src_id, e.dst_id, src.key_slot, src.key_gen, dst.key_slot, dst.key_gen FROM "
      "memory_edges e JOIN {0} src ON src.id = e.src_id JOIN {0} dst ON dst.id = e.dst_id WHERE "
      "e.kind = 'supersedes' AND e.dst_id IN ({1}) AND src.region_id = ${2} AND dst.region_id = "
      "${2} AND (src.expires_at IS NULL OR src.expires_at > ${3}) AND (dst.expires_at IS NULL OR "
      "dst.expires_at > ${3})",
      table, placeholders, region_param, now_param);
  const sql::session::QueryResult rows = ORV_TRY(query_rows(request.connection, sql, params));
  std::vector<AtomKeyRef> refs;
  refs.reserve(2 * rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    if (row.size() < 6) return std::unexpected(invalid("unexpected fetched row shape"));
    const std::int64_t src = ORV_TRY(expect_integer(row[0]));
    refs.push_back(ORV_TRY(decode_atom_key_row(src, row[2], row[3])));
    const std::int64_t dst = ORV_TRY(expect_integer(row[1]));
    refs.push_back(ORV_TRY(decode_atom_key_row(dst, row[4], row[5])));
  }
  // Each reference is read once even when several edges name it.
  std::vector<AtomKeyRef> distinct;
  std::vector<std::size_t> position(refs.size());
  {
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const std::string key = fmt::format("{}:{}:{}", refs[i].atom_id, refs[i].slot,
                                          refs[i].generation);
      const auto [at, added] = seen.try_emplace(key, distinct.size());
      if (added) distinct.push_back(refs[i]);
      position[i] = at->second;
    }
  }
  const std::vector<std::uint8_t> live =
      ORV_TRY(read_atom_key_slots(request.memory.core(), distinct));
  std::unordered_set<std::int64_t> superseded;
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    if (live.at(position[2 * r]) == 1 && live.at(position[2 * r + 1]) == 1)
      superseded.insert(refs[2 * r + 1].atom_id);
  }
  return superseded;
}

// The stamp the slots read now are read in; none when the pass ranked
// opened rows instead of a cached state (no memo then).
std::optional<KeyReadStamp> key_read_stamp(const MaterializeInput& input) {
  if (input.opened != nullptr || !input.ranking) return std::nullopt;
  DatabaseCore& core = input.request.memory.core();
  return KeyReadStamp{*input.ranking, core.key_lifecycle(),
                      file_identity(core.atom_store().path())};
}

// Whether the memo knows `meta`'s key live.
bool memo_knows(const KeyLiveMemo* memo, const SealedAtomMeta& meta) {
  return memo != nullptr && meta.word_slot < memo->live.size() && memo->live[meta.word_slot] == 1;
}

// The entries' keys, split three ways: entries the state's memo knows live
// under `stamp` (marked live in `live`), the keys the cached metadata names
// for the other entries it holds (the result, with their places in `at`
// and their word slots in `slots`), and entries it does not hold
// (`uncached`, their places in `uncached_at`). `serial` becomes the state's
// (word slots number its atoms alone). Without the ranked state in the cell
// every entry goes to the table, but for the rows the pass opened itself.
std::vector<AtomKeyRef> cached_key_refs(const MaterializeInput& input,
                                        const std::optional<KeyReadStamp>& stamp,
                                        std::vector<std::uint8_t>& live,
                                        std::vector<std::size_t>& at,
                                        std::vector<std::uint32_t>& slots,
                                        std::vector<std::int64_t>& uncached,
                                        std::vector<std::size_t>& uncached_at,
                                        std::uint64_t& serial) {
  std::vector<AtomKeyRef> refs;
  if (input.opened != nullptr) {
    // Opened rows name their keys as the cached metadata does, and the pass
    // proves the table unchanged since as it does for that metadata.
    for (std::size_t i = 0; i < input.entries.size(); ++i) {
      const std::int64_t id = input.entries[i].id;
      const auto meta = input.opened->find(id);
      if (meta == input.opened->end()) {
        uncached.push_back(id);
        uncached_at.push_back(i);
        continue;
      }
      refs.push_back(AtomKeyRef{id, meta->second.key_gen, meta->second.key_slot});
      at.push_back(i);
      slots.push_back(UINT32_MAX);
    }
    return refs;
  }
  const RegionAttachment& attachment = input.request.attachment;
  std::shared_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
  const auto* cache = dynamic_cast<const SealedAnnCache*>(attachment.ann_cell->state.get());
  if (cache == nullptr || !input.ranking || !(cache->table_state == *input.ranking)) {
    uncached = entry_ids(input.entries);
    uncached_at.resize(uncached.size());
    for (std::size_t i = 0; i < uncached_at.size(); ++i) uncached_at[i] = i;
    return refs;
  }
  serial = cache->serial;
  std::unique_lock<std::mutex> memo_lock(cache->key_live_lock);
  const KeyLiveMemo* memo = stamp && cache->key_live.stamp == stamp ? &cache->key_live : nullptr;
  if (memo == nullptr) memo_lock.unlock();
  // The entries' metadata is found first (lookups that do not wait on each
  // other), and each is fetched a few places before it is read: a window's
  // atoms lie anywhere in the state.
  constexpr std::size_t kAhead = 8;
  const std::size_t count = input.entries.size();
  std::vector<const SealedAtomMeta*> found(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) found[i] = cache->find_meta(input.entries[i].id);
  const auto fetch = [&](std::size_t i) {
    if (found[i] != nullptr) prefetch_range(found[i], sizeof(SealedAtomMeta));
  };
  for (std::size_t i = 0; i < std::min(kAhead, count); ++i) fetch(i);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) fetch(i + kAhead);
    const WindowEntry& entry = input.entries[i];
    const SealedAtomMeta* meta = found[i];
    if (meta == nullptr) {
      uncached.push_back(entry.id);
      uncached_at.push_back(i);
    } else if (memo_knows(memo, *meta)) {
      live[i] = 1;
    } else {
      refs.push_back(AtomKeyRef{entry.id, meta->key_gen, meta->key_slot});
      at.push_back(i);
      slots.push_back(meta->word_slot);
    }
  }
  return refs;
}

// Marks in the result the entries whose row is in the region with a live
// key. An entry of the cached metadata needs no row read: its row is the
// one the state was made from as long as the table state is the ranked one,
// which the pass proves at its end (check_table_unchanged) before any
// candidate leaves it; an expired one is dropped with the metadata's expiry
// later. Only its key slot is read, in the same batch as the others',
// unless the state's memo knows it live. The word slots of the cached atoms
// read live now are added to `read_live`, for the memo of the state whose
// serial is put in `serial`.
Result<std::vector<std::uint8_t>, MemoryError> key_live_entries(
    const MaterializeInput& input, const std::optional<KeyReadStamp>& stamp, std::int64_t now,
    std::vector<std::uint32_t>& read_live, std::uint64_t& serial) {
  const SealedWindowRequest& request = input.request;
  std::vector<std::uint8_t> live(input.entries.size(), 0);
  std::vector<std::size_t> at;
  std::vector<std::uint32_t> slots;
  std::vector<std::int64_t> uncached;
  std::vector<std::size_t> uncached_at;
  std::vector<AtomKeyRef> refs =
      cached_key_refs(input, stamp, live, at, slots, uncached, uncached_at, serial);
  std::vector<sql::Row> rows;
  // Point lookups: an id list would have the planner read every row of the
  // region, sealed bodies included. Expired rows are left out here already;
  // they would be dropped below anyway.
  if (!uncached.empty())
    ORV_CHECK(select_unexpired_rows(request.connection, "id, key_slot, key_gen",
                                    atom_table_of(request.attachment), now, uncached, rows));
  const std::size_t cached = refs.size();
  std::unordered_map<std::int64_t, std::size_t> uncached_place;
  if (!rows.empty()) {
    uncached_place.reserve(uncached.size());
    for (std::size_t u = 0; u < uncached.size(); ++u) uncached_place.emplace(uncached[u], uncached_at[u]);
  }
  for (const sql::Row& row : rows) {
    if (row.size() < 3) return std::unexpected(invalid("unexpected fetched row shape"));
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    refs.push_back(ORV_TRY(decode_atom_key_row(id, row[1], row[2])));
    const auto place = uncached_place.find(id);
    at.push_back(place == uncached_place.end() ? SIZE_MAX : place->second);
  }
  if (refs.empty()) return live;
  const std::vector<std::uint8_t> read =
      ORV_TRY(read_atom_key_slots(request.memory.core(), refs));
  ORV_CHECK(check_cancel(request.cancel));
  for (std::size_t i = 0; i < refs.size() && i < read.size(); ++i) {
    if (read[i] != 1) continue;
    if (i >= cached) ORV_CHECK(check_cancel(request.cancel));
    if (i < cached && stamp && slots[i] != UINT32_MAX) read_live.push_back(slots[i]);
    if (at[i] != SIZE_MAX) live[at[i]] = 1;
  }
  return live;
}

// Adds the word slots read live under `stamp` to the ranked state's memo,
// once the pass has proved the table unchanged; only when no erasure ran
// meanwhile (the counter is odd during one) and the store file is the one
// read.
void remember_live_keys(const MaterializeInput& input, const KeyReadStamp& stamp,
                        std::uint64_t serial, const std::vector<std::uint32_t>& read_live) {
  if (read_live.empty() || stamp.key_lifecycle % 2 != 0) return;
  if (!(key_read_stamp(input) == stamp)) return;
  const RegionAttachment& attachment = input.request.attachment;
  std::shared_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
  const auto* cache = dynamic_cast<const SealedAnnCache*>(attachment.ann_cell->state.get());
  if (cache == nullptr || cache->serial != serial || !(cache->table_state == stamp.table)) return;
  std::lock_guard<std::mutex> memo_lock(cache->key_live_lock);
  if (cache->key_live.stamp != stamp) {
    cache->key_live.live.assign(cache->words.size(), 0);
    cache->key_live.stamp = stamp;
  }
  for (const std::uint32_t slot : read_live)
    if (slot < cache->key_live.live.size()) cache->key_live.live[slot] = 1;
}

// A candidate of cached metadata; a lean one leaves the kind, text and
// payload in it and names its word slot.
RecallCandidate candidate_from_meta(const SealedAtomMeta& meta, const WindowEntry& entry,
                                    bool lean) {
  RecallCandidate candidate;
  candidate.expires_at = meta.expires_at;
  if (lean) {
    candidate.kept_slot = meta.word_slot;
  } else {
    candidate.kind = meta.kind;
    candidate.text = meta.text;
    candidate.payload = meta.payload;
  }
  candidate.distance = entry.distance;
  candidate.id = entry.id;
  candidate.created_at = meta.created_at;
  candidate.importance = meta.importance;
  candidate.confidence = meta.confidence;
  candidate.immutable = meta.immutable;
  return candidate;
}

MemoryError ranking_changed(const std::string& table) {
  return invalid(fmt::format(
      "atom table '{}' changed between sealed ranking and materialization; retry", table));
}

// Candidates of the entries the cached metadata holds; the others are set
// aside (id -> distance) for the table read. Lean candidates of the cell's
// state set `kept_serial` to its serial.
Result<void, MemoryError> take_from_metadata(
    const MaterializeInput& input, std::int64_t now, std::vector<RecallCandidate>& candidates,
    std::unordered_map<std::int64_t, std::optional<float>>& set_aside,
    std::uint64_t& kept_serial) {
  const SealedWindowRequest& request = input.request;
  const RegionAttachment& attachment = request.attachment;
  const sql::JsonValue* filter =
      request.query.payload_filter ? &*request.query.payload_filter : nullptr;
  std::shared_lock<std::shared_mutex> lock(attachment.ann_cell->lock, std::defer_lock);
  const std::unordered_map<std::int64_t, SealedAtomMeta>* opened = input.opened;
  const SealedAnnCache* cache = nullptr;
  if (opened == nullptr) {
    lock.lock();
    cache = dynamic_cast<const SealedAnnCache*>(attachment.ann_cell->state.get());
    if (cache == nullptr || !input.ranking || !(cache->table_state == *input.ranking))
      return std::unexpected(ranking_changed(attachment.atom_table));
    if (input.lean) kept_serial = cache->serial;
  }
  const bool lean = input.lean && kept_serial != 0;
  // The atoms are found first (lookups that do not wait on each other); each
  // is fetched a few places before its text is, and that a few places before
  // it is copied: a window's atoms lie anywhere in the state.
  constexpr std::size_t kAhead = 8;
  std::vector<const SealedAtomMeta*> found(input.entries.size(), nullptr);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::int64_t id = input.entries[i].id;
    if (cache != nullptr) {
      found[i] = cache->find_meta(id);
    } else if (const auto meta = opened->find(id); meta != opened->end()) {
      found[i] = &meta->second;
    }
  }
  const auto fetch = [&](std::size_t i) {
    if (found[i] != nullptr) prefetch_range(found[i], sizeof(SealedAtomMeta));
  };
  const auto fetch_text = [&](std::size_t i) {
    if (!lean && found[i] != nullptr) prefetch_line(found[i]->text.data());
  };
  for (std::size_t i = 0; i < std::min(2 * kAhead, found.size()); ++i) fetch(i);
  for (std::size_t i = 0; i < std::min(kAhead, found.size()); ++i) fetch_text(i);
  candidates.reserve(candidates.size() + found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    ORV_CHECK(check_cancel(request.cancel));
    if (i + 2 * kAhead < found.size()) fetch(i + 2 * kAhead);
    if (i + kAhead < found.size()) fetch_text(i + kAhead);
    const WindowEntry& entry = input.entries[i];
    const SealedAtomMeta* meta = found[i];
    if (meta == nullptr) {
      set_aside.emplace(entry.id, entry.distance);
      continue;
    }
    if (meta->expires_at && *meta->expires_at <= now) continue;
    if (filter != nullptr && !json_contains(meta->payload, *filter)) continue;
    ORV_CHECK(read_limits::charge_bytes(BudgetStack::Rows, meta->byte_cost));
    candidates.push_back(candidate_from_meta(*meta, entry, lean));
  }
  return {};
}

// Reads and opens the set-aside atoms; appends those that pass the filter.
Result<void, MemoryError> take_from_table(
    const MaterializeInput& input, std::int64_t now,
    const std::unordered_map<std::int64_t, std::optional<float>>& set_aside,
    std::vector<RecallCandidate>& candidates) {
  if (set_aside.empty()) return {};
  const SealedWindowRequest& request = input.request;
  const RegionAttachment& attachment = request.attachment;
  std::vector<std::int64_t> ids;
  ids.reserve(set_aside.size());
  for (const auto& [id, distance] : set_aside) ids.push_back(id);
  std::vector<sql::Row> rows;
  ORV_CHECK(select_unexpired_rows(request.connection, kSealedRowColumns,
                                  atom_table_of(attachment), now, ids, rows));
  const std::vector<AtomKeyEntry> keys =
      ORV_TRY(collect_key_rows(request.memory.core(), rows, 8, 9));
  const sql::JsonValue* filter =
      request.query.payload_filter ? &*request.query.payload_filter : nullptr;
  for (std::size_t i = 0; i < rows.size() && i < keys.size(); ++i) {
    ORV_CHECK(check_cancel(request.cancel));
    if (rows[i].empty()) return std::unexpected(invalid("unexpected fetched row shape"));
    ORV_TRY(expect_integer(rows[i][0]));
    if (keys[i].live == 0) continue;
    const SealedRowColumns columns = ORV_TRY(decode_sealed_row_columns(rows[i]));
    UnsealedContent content = ORV_TRY(unseal_atom_row(attachment.atom_wrap_key->span(),
                                                      keys[i].wrapped_key, columns.id,
                                                      columns.sealed));
    if (filter != nullptr && !json_contains(content.payload, *filter)) continue;
    ORV_CHECK(read_limits::charge_atom(BudgetStack::Rows, columns.kind.size(),
                                       content.text.size(), content.payload));
    RecallCandidate& candidate = candidates.emplace_back();
    candidate.expires_at = columns.expires_at;
    candidate.kind.assign(columns.kind);
    std::swap(candidate.text, content.text);
    const auto distance = set_aside.find(columns.id);
    if (distance != set_aside.end()) candidate.distance = distance->second;
    std::swap(candidate.payload, content.payload);
    candidate.id = columns.id;
    candidate.created_at = columns.created_at;
    candidate.importance = columns.score;
    candidate.confidence = columns.confidence;
    candidate.immutable = columns.immutable;
  }
  return {};
}

// Fails when the table was written since the ranked state was built, taking
// that state out of the cell first.
Result<void, MemoryError> check_table_unchanged(const MaterializeInput& input) {
  const RegionAttachment& attachment = input.request.attachment;
  const AtomTableState now_state =
      ORV_TRY(atom_table_state(input.request.memory.core(), attachment.atom_table));
  if (input.ranking && now_state == *input.ranking) return {};
  std::unique_ptr<AnnCacheState> stale;  // released after the lock
  {
    std::unique_lock<std::shared_mutex> lock(attachment.ann_cell->lock);
    AnnCacheState* state = attachment.ann_cell->state.get();
    if (state != nullptr && input.ranking && state->table_state == *input.ranking)
      stale = std::move(attachment.ann_cell->state);
  }
  return std::unexpected(invalid(
      fmt::format("atom table '{}' changed during sealed recall; retry", attachment.atom_table)));
}

}  // namespace

Result<SealedPass, MemoryError> materialize_sealed_window(MaterializeInput input) {
  const SealedWindowRequest& request = input.request;
  SealedPass pass;
  pass.exhausted = input.searched < input.window;
  if (input.entries.empty()) return pass;
  const std::int64_t now = now_micros();
  if (!request.query.include_superseded) {
    const std::unordered_set<std::int64_t> superseded = ORV_TRY(superseded_ids(input, now));
    std::erase_if(input.entries,
                  [&](const WindowEntry& entry) { return superseded.contains(entry.id); });
    ORV_CHECK(check_cancel(request.cancel));
    if (input.entries.empty()) return pass;
  }
  const std::optional<KeyReadStamp> stamp = key_read_stamp(input);
  std::vector<std::uint32_t> read_live;
  std::uint64_t memo_serial = 0;
  {
    const std::vector<std::uint8_t> live =
        ORV_TRY(key_live_entries(input, stamp, now, read_live, memo_serial));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < input.entries.size(); ++i)
      if (live[i] == 1) input.entries[kept++] = input.entries[i];
    input.entries.resize(kept);
  }
  if (input.entries.empty()) return pass;

  std::unordered_map<std::int64_t, std::optional<float>> set_aside;
  ORV_CHECK(take_from_metadata(input, now, pass.candidates, set_aside, pass.kept_serial));
  ORV_CHECK(take_from_table(input, now, set_aside, pass.candidates));
  ORV_CHECK(check_table_unchanged(input));
  if (stamp) remember_live_keys(input, *stamp, memo_serial, read_live);
  ORV_CHECK(check_cancel(request.cancel));
  return pass;
}

}  // namespace orvanta::mem
