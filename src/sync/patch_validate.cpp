/*
 * Checks a patch entry by entry and stops at the first fault, so the reported index is that of the
 * earliest bad entry. Size limits come first, then the plain or CRDT rules, chosen by the patch's
 * flag and not by whether an entry has a stamp. send_patch runs this before encoding and
 * decode_patch after reading, so both directions meet the same rules.
 */
#include <fmt/core.h>

#include "sync/patch.h"
#include "txn/write_txn.h"

namespace orvanta::sync {
namespace {

// The sync headers repeat the storage limits as their own constants. If storage changes one, the
// build stops here instead of the two layers disagreeing about what can be stored.
static_assert(kMaxStoredValue == WriteTxn::kMaxValue);
static_assert(kMaxSyncKey == WriteTxn::kMaxKey);

// The checks every entry passes, plain or CRDT.
Result<void, PatchError> check_sizes(std::size_t i, const PatchEntry& e) {
  if (e.key.size() > kMaxSyncKey) {
    return fail(PatchError::invalid_entry(
        i, fmt::format("key is {} bytes, maximum is {}", e.key.size(), kMaxSyncKey)));
  }
  // Tested before the sync limit, so a value above both is reported against the storage limit,
  // without the hint that streaming would help.
  if (e.value.size() > kMaxStoredValue) {
    return fail(PatchError::invalid_entry(
        i, fmt::format("value is {} bytes, maximum is {}", e.value.size(), kMaxStoredValue)));
  }
  if (e.value.size() > kMaxSyncValue) {
    return fail(PatchError::invalid_entry(
        i, fmt::format("value is {} bytes, sync limit is {}; streaming sync is required",
                       e.value.size(), kMaxSyncValue)));
  }
  return {};
}

Result<void, PatchError> check_plain(std::size_t i, const PatchEntry& e) {
  // encode_patch writes no stamps for a plain patch, so a stamp let through here would be lost
  // without notice.
  if (e.stamp) return fail(PatchError::invalid_entry(i, "non-CRDT patch carries CRDT metadata"));
  if (e.kind == EntryKind::Tombstone && !e.value.empty()) {
    return fail(PatchError::invalid_entry(i, "physical tombstone carries a value"));
  }
  return {};
}

// A CRDT entry must carry a canonical CrdtValue that agrees with the entry's
// own kind and stamp, so a receiver may store it byte for byte.
Result<void, PatchError> check_crdt(std::size_t i, const PatchEntry& e) {
  if (!e.stamp) return fail(PatchError::invalid_crdt_entry(i, "metadata is missing"));
  // Has to come before the reads of the first four bytes and before CrdtValue::read, which gives
  // nothing for a shorter value.
  if (e.value.size() < kCrdtValueHeader) {
    return fail(PatchError::invalid_crdt_entry(
        i, fmt::format("CRDT value too short: expected at least {} bytes, got {}", kCrdtValueHeader,
                       e.value.size())));
  }
  if (e.value[0] > 1) {
    return fail(
        PatchError::invalid_crdt_entry(i, fmt::format("invalid CRDT entry kind: {}", e.value[0])));
  }
  // The length and kind checks above rule out both cases in which read returns nothing, so the
  // result can be dereferenced.
  const CrdtValue encoded = *CrdtValue::read(e.value);
  if (encoded.kind != e.kind) {
    return fail(PatchError::invalid_crdt_entry(
        i, fmt::format("wire kind {} does not match encoded kind {}", entry_kind_name(e.kind),
                       entry_kind_name(encoded.kind))));
  }
  if (encoded.stamp != *e.stamp) {
    return fail(PatchError::invalid_crdt_entry(i, "wire metadata does not match encoded metadata"));
  }
  if (e.value[1] != 0 || e.value[2] != 0 || e.value[3] != 0) {
    return fail(PatchError::invalid_crdt_entry(i, "encoded padding is not canonical"));
  }
  // A tombstone of 24 bytes passes and one of 25 is refused; a put may have any length from 24 up
  // to the size limits.
  if (e.kind == EntryKind::Tombstone && e.value.size() != kCrdtValueHeader) {
    return fail(PatchError::invalid_crdt_entry(i, "encoded tombstone carries trailing data"));
  }
  return {};
}

}  // namespace

Result<void, PatchError> validate_patch(const Patch& patch) {
  if (patch.entries.size() > kMaxSyncEntries) {
    return fail(PatchError::invalid_entry_count(patch.entries.size(), kMaxSyncEntries));
  }
  for (std::size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntry& e = patch.entries[i];
    ORV_CHECK(check_sizes(i, e));
    ORV_CHECK(patch.crdt ? check_crdt(i, e) : check_plain(i, e));
  }
  return {};
}

}  // namespace orvanta::sync
