/*
 * Picks the commit slot to open from: the selector prefers one, and the other is taken only when
 * that one fails its checks. A sound legacy slot ends the choice early when authentication is
 * demanded.
 */
#include "txn/slot_choice.h"

#include "io/file_header.h"

namespace orvanta {
namespace {

// A legacy slot that would be accepted if legacy slots were allowed.
bool is_downgrade(const CommitSlot& slot) {
  return slot.format == SlotFormat::Legacy &&
         slot.merkle_scheme != MerkleScheme::Unrecognised && slot.verify_checksum();
}

bool is_valid(const CommitSlot& slot, bool authenticated_required, CommitSlot::MacKey mac_key) {
  if (slot.merkle_scheme == MerkleScheme::Unrecognised) return false;
  if (slot.format == SlotFormat::Unrecognised) return false;
  if (authenticated_required && slot.format != SlotFormat::Authenticated) return false;
  if (!slot.verify_checksum()) return false;
  return slot.format != SlotFormat::Authenticated || slot.verify_mac(mac_key);
}

}  // namespace

Result<SlotChoice, StorageError> choose_commit_slot(const FileHeader& header, bool authenticated_demanded,
                                                    CommitSlot::MacKey mac_key) {
  const std::size_t a_index = header.selector & FileHeader::kActiveSlotBit;
  const CommitSlot& a = header.slots[a_index];
  const CommitSlot& b = header.slots[1 - a_index];
  // Must precede the validity checks: those would simply reject the legacy slot, and a valid
  // partner would then be chosen with no error.
  if (authenticated_demanded && (is_downgrade(a) || is_downgrade(b))) {
    return std::unexpected(StorageError::SlotDowngradeDetected{});
  }
  const bool a_valid = is_valid(a, authenticated_demanded, mac_key);
  const bool b_valid = is_valid(b, authenticated_demanded, mac_key);
  // Ids never overrule the selector: with a at id 7 and b at id 8, both valid, a is taken and b is
  // reported as discarded.
  if (a_valid) return SlotChoice{a_index, b_valid && b.txn_id > a.txn_id};
  if (b_valid) return SlotChoice{1 - a_index, false};
  return std::unexpected(StorageError::DatabaseCorrupted{});
}

}  // namespace orvanta
