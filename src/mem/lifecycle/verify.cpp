// Memory::verify and the per-atom checks it shares with the maintenance
// verification.
#include "mem/lifecycle/verify.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/key_slot_format.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/engine.h"
#include "mem/regions/key_store_records.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// Both verification loops step by this size, so one IN list and one slot batch stay bounded
// however many ids are asked for. A request for 10000 ids runs as chunks of 4096, 4096 and 1808.
constexpr std::size_t kVerifyChunk = 4096;

// One row of the sealed query: usable when its binding decoded and its
// `sealed` column is a blob.
struct VerifiedRow {
  // Set together with the two fields below or not at all, so testing it alone tells whether they
  // may be used.
  std::optional<AtomKeyRef> binding;
  std::span<const std::uint8_t> sealed;  // a view into the chunk's rows
  std::size_t slot_index = 0;            // into the chunk's slot read
};

// The defaults fit verdicts reached before a slot was known; callers add the slot and the
// generation as far as they got.
AtomAttestation attest(std::int64_t id, AttestationVerdict verdict, bool aad_bound = false,
                       std::optional<std::uint32_t> slot = std::nullopt,
                       std::optional<std::uint64_t> generation = std::nullopt) {
  return AtomAttestation{id, verdict, aad_bound, slot, generation};
}

// Rule 5: the slot holds this atom's live key at the row's generation.
AtomAttestation open_live(std::int64_t id, const VerifiedRow& row, const KeySlotRecord& record,
                          KeyUnwrapper& unwrapper) {
  // The binding is dereferenced unchecked: the caller must have found it set and judged the slot
  // Keyed.
  const std::uint32_t slot = row.binding->slot;
  Result<SecretKey32, StorageError> atom_key = unwrapper.unwrap(record.wrapped_key);
  // The blob was never tried here, so aad_bound stays false, while the slot and generation that
  // were read are still reported.
  if (!atom_key) return attest(id, AttestationVerdict::Tampered, false, slot, record.generation);
  const KeyMaterial64 content_keys = region_content_keys(atom_key->span());
  // The plaintext is wiped as the result goes out of scope.
  const bool opened =
      open_content(content_keys, static_cast<std::uint64_t>(id), row.sealed).has_value();
  // aad_bound is true even when opening fails: it records that the blob was tried with the atom id
  // as its context, not that it passed.
  return attest(id, opened ? AttestationVerdict::Authentic : AttestationVerdict::Tampered, true,
                slot, record.generation);
}

// One chunk of the sealed verification, appended to `out` in request order.
Result<void, MemoryError> verify_sealed_chunk(Connection& connection, DatabaseCore& core,
                                              std::int64_t region_id, std::string_view atom_table,
                                              std::span<const std::int64_t> ids,
                                              KeyUnwrapper& unwrapper, const CancelTokenRef& cancel,
                                              std::vector<AtomAttestation>& out) {
  const Value region = Value::integer(region_id);
  // The region is part of the filter, so an id that exists only in another region brings no row
  // and ends as Missing.
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT id, key_slot, sealed, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                  atom_table, join_ids(ids)),
      {&region, 1}));
  // The entries hold views into `rows`, so the query result has to stay alive until the last blob
  // has been opened.
  std::unordered_map<std::int64_t, VerifiedRow> found;
  std::vector<std::uint32_t> slots;
  for (const sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    VerifiedRow verified;
    // A binding that does not decode is kept as a failed result and becomes a verdict, whereas a
    // non-integer id just above ends the call.
    Result<AtomKeyRef, MemoryError> binding = decode_atom_key_row(id, row[1], row[3]);
    if (binding && row[2].is(sql::TypeTag::Blob)) {
      verified.binding = *binding;
      verified.sealed = row[2].as_blob();
      // The index is taken before the push, so it names this row's place in the batch and not its
      // place in the query. If the second of three rows is unusable, the first gets 0 and the
      // third gets 1.
      verified.slot_index = slots.size();
      slots.push_back(binding->slot);
    }
    // Unusable rows are recorded too, with no binding; otherwise the loop over the ids would
    // report them Missing instead of Tampered.
    found.insert_or_assign(id, verified);
  }
  std::vector<Result<KeySlotRecord, StorageError>> records;
  // With no usable row the key store is not touched, so a chunk of absent ids gets its verdicts
  // even while the store is missing.
  if (!slots.empty()) {
    auto read = core.read_atom_slots_for_maintenance(slots);
    // A missing store is away, not erased: no erasure is attested for it.
    if (!read && is_missing_file(read.error()))
      return std::unexpected(
          atom_key_store_missing(core.atom_store().path(), "no encrypted atom can be verified"));
    // Failure of the whole batch ends the call; failure of a single slot sits in its own element
    // and becomes a verdict below.
    if (!read) return std::unexpected(MemoryError(std::move(read).error()));
    records = std::move(*read);
  }
  // The walk follows the request and not the rows, which keeps the order and gives an id asked for
  // twice two attestations.
  for (std::int64_t id : ids) {
    ORV_CHECK(check_cancel(cancel));
    const auto row = found.find(id);
    if (row == found.end()) {
      out.push_back(attest(id, AttestationVerdict::Missing));
      continue;
    }
    const VerifiedRow& verified = row->second;
    if (!verified.binding) {
      out.push_back(attest(id, AttestationVerdict::Tampered));
      continue;
    }
    const std::uint32_t slot = verified.binding->slot;
    // This relies on the store answering with one result per requested slot, in the order of
    // `slots`.
    const Result<KeySlotRecord, StorageError>& record = records.at(verified.slot_index);
    if (!record) {
      // There is no readable record, so only the row's slot can be reported and the generation
      // stays empty.
      out.push_back(attest(id, AttestationVerdict::Tampered, false, slot));
      continue;
    }
    // Only a slot moved past the row's generation attests an erasure; one
    // behind it (an older store, a damaged record copy, a row changed
    // behind the engine) cannot be trusted either way.
    Result<BoundSlot, StorageError> judged =
        judge_bound_slot(record, static_cast<std::uint64_t>(id), verified.binding->generation);
    // Keyed is the only outcome that goes on to unwrap a key. A judging error falls through to the
    // last branch together with the remaining outcomes.
    if (judged && *judged == BoundSlot::Keyed) {
      out.push_back(open_live(id, verified, *record, unwrapper));
    } else if (judged && *judged == BoundSlot::Erased) {
      out.push_back(attest(id, AttestationVerdict::KeyErased, false, slot, record->generation));
    } else {
      out.push_back(attest(id, AttestationVerdict::Tampered, false, slot, record->generation));
    }
  }
  return {};
}

}  // namespace

std::string_view verdict_text(AttestationVerdict verdict) noexcept {
  switch (verdict) {
    case AttestationVerdict::Authentic: return "authentic";
    case AttestationVerdict::Tampered: return "tampered";
    case AttestationVerdict::KeyErased: return "key_erased";
    case AttestationVerdict::Missing: return "missing";
    case AttestationVerdict::PlaintextUnattested: return "plaintext_unattested";
  }
  // Reached only by a value outside the enum, which then reads as tampered and never as authentic.
  return "tampered";
}

Result<std::vector<AtomAttestation>, MemoryError> verify_sealed_atoms(
    Connection& connection, DatabaseCore& core, std::int64_t region_id,
    std::string_view atom_table, std::span<const std::int64_t> ids, KeyView atom_wrap_key,
    const CancelTokenRef& cancel) {
  // One unwrapper serves all the chunks.
  KeyUnwrapper unwrapper(atom_wrap_key);
  std::vector<AtomAttestation> out;
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kVerifyChunk) {
    ORV_CHECK(check_cancel(cancel));
    // Each chunk appends to `out`; if one fails, the attestations of the earlier chunks are
    // dropped with the call.
    ORV_CHECK(verify_sealed_chunk(connection, core, region_id, atom_table,
                                  ids.subspan(at, std::min(kVerifyChunk, ids.size() - at)),
                                  unwrapper, cancel, out));
  }
  return out;
}

// Needs no key and reads only ids: each chunk's rows become a set, and every requested id is
// answered by a lookup in it, so order and repeats are kept as in the sealed path.
Result<std::vector<AtomAttestation>, MemoryError> verify_plain_atoms(
    Connection& connection, std::int64_t region_id, std::string_view atom_table,
    std::span<const std::int64_t> ids, const CancelTokenRef& cancel) {
  const Value region = Value::integer(region_id);
  std::vector<AtomAttestation> out;
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kVerifyChunk) {
    ORV_CHECK(check_cancel(cancel));
    const std::span<const std::int64_t> chunk =
        ids.subspan(at, std::min(kVerifyChunk, ids.size() - at));
    const sql::session::QueryResult rows = ORV_TRY(query_rows(
        connection,
        fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table,
                    join_ids(chunk)),
        {&region, 1}));
    std::unordered_set<std::int64_t> present;
    for (const sql::Row& row : rows.rows) {
      ORV_CHECK(check_cancel(cancel));
      present.insert(ORV_TRY(expect_integer(row[0])));
    }
    for (std::int64_t id : chunk)
      out.push_back(attest(id, present.contains(id) ? AttestationVerdict::PlaintextUnattested
                                                    : AttestationVerdict::Missing));
  }
  return out;
}

Result<std::vector<AtomAttestation>, MemoryError> Memory::verify(
    std::string_view region, std::span<const std::int64_t> ids) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  // An empty request returns before the region is looked up, so it succeeds even for a region name
  // that does not exist.
  if (ids.empty()) return std::vector<AtomAttestation>{};
  const std::string name = fold_region_name(region);
  const RegionAttachment attachment = ORV_TRY(this->attachment(name));
  std::vector<AtomAttestation> attestations;
  // The guard handed to the callback picks the path: with one held the atoms are verified as
  // sealed, without one as plaintext. The wrap key is dereferenced only on the sealed path.
  Result<void, MemoryError> done = with_revalidated_region(
      *this, name, attachment,
      [&](Connection& connection, LifecycleGuard* held) -> Result<void, MemoryError> {
        // Assigned, not appended, so a repeated run of the callback would leave only its own
        // attestations.
        attestations =
            held != nullptr
                ? ORV_TRY(verify_sealed_atoms(connection, *core_, attachment.region_id,
                                              attachment.atom_table, ids,
                                              attachment.atom_wrap_key->span(), cancel))
                : ORV_TRY(verify_plain_atoms(connection, attachment.region_id,
                                             attachment.atom_table, ids, cancel));
        return {};
      });
  if (!done) return std::unexpected(settle_cancelled(std::move(done).error(), cancel));
  // A cancel that arrives after the last chunk still discards the finished result.
  ORV_CHECK(check_cancel(cancel));
  return attestations;
}

}  // namespace orvanta::mem
