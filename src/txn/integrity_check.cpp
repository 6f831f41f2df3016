// The integrity check's entry, the commit-slot checks and the walk of one slot.
#include "txn/integrity_check.h"

#include <array>

#include "crypto/page_cipher.h"
#include "io/commit_slot.h"
#include "io/file_header.h"
#include "io/page_io.h"
#include "txn/integrity_phases.h"
#include "txn/integrity_walk.h"
#include "txn/slot_choice.h"
#include "txn/txn_manager.h"
#include "txn/writer_flag_hold.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

StorageError interrupted() { return StorageError::Interrupted{}; }

// Records the slot's own faults; returns whether it may be walked.
bool check_slot(const CommitSlot& slot, std::uint64_t index, const PageCipher& cipher,
                bool authenticated_demanded, IntegrityReport& report) {
  // Checksum and tag are evaluated only for a recognised slot. An unrecognised one has checksum_ok
  // false, yet the chain below reports just its unknown format or scheme and no checksum mismatch.
  const bool recognised =
      slot.format != SlotFormat::Unrecognised && slot.merkle_scheme != MerkleScheme::Unrecognised;
  const bool checksum_ok = recognised && slot.verify_checksum();
  const bool tag_ok = !(recognised && slot.format == SlotFormat::Authenticated &&
                        !slot.verify_mac(cipher.page_mac_key()));
  // A legacy slot carries no tag to test, so tag_ok is true for it. If authenticated slots are
  // demanded and its checksum holds, it gets the downgrade issue alone and is not walked.
  const bool downgrade =
      authenticated_demanded && slot.format == SlotFormat::Legacy && checksum_ok;
  if (slot.format == SlotFormat::Unrecognised) {
    report.issues.push_back(I::CommitSlotUnknownFormat{index});
  } else if (slot.merkle_scheme == MerkleScheme::Unrecognised) {
    report.issues.push_back(I::CommitSlotUnknownMerkleScheme{index});
  } else if (!checksum_ok) {
    report.issues.push_back(I::CommitSlotChecksumMismatch{index});
  }
  if (!tag_ok) report.issues.push_back(I::CommitSlotMacMismatch{index});
  if (downgrade) report.issues.push_back(I::CommitSlotDowngrade{index});
  // A slot with transaction id 0 is not walked, and that alone adds no issue.
  const bool walkable = checksum_ok && tag_ok && !downgrade && slot.txn_id != 0;
  // Recorded without blocking the walk, as the slot's trees can still be checked.
  if (walkable && slot.total_pages != slot.high_water_mark) {
    report.issues.push_back(I::PageCountMetadataMismatch{slot.total_pages, slot.high_water_mark});
  }
  return walkable;
}

// A stored depth is a fault only when it is too small: depth 3 over a deepest page at 2 passes,
// depth 2 over one at 3 is recorded. Without a computed root digest the digest comparison is left
// out.
void compare_default_tree(IntegrityWalkContext& ctx, const CommitSlot& slot,
                          const TreeSummary& summary) {
  if (summary.deepest && slot.tree_depth < summary.deepest->depth) {
    ctx.record(I::TreeDepthMismatch{slot.root, slot.tree_depth, summary.deepest->page,
                                    summary.deepest->depth});
  }
  if (slot.entry_count != summary.entries) {
    ctx.record(I::EntryCountMismatch{slot.entry_count, summary.entries});
  }
  if (summary.root_digest && *summary.root_digest != slot.merkle_root) {
    ctx.record(I::SlotMerkleRootMismatch{slot.merkle_root, *summary.root_digest});
  }
}

}  // namespace

// Faults found in the data go into the report, while the error return is for what stops the check,
// such as cancellation. A successful return therefore does not mean that the state is sound.
Result<void, StorageError> check_committed_state(PageIo& io, const PageCipher& cipher,
                                                 const CommitSlot& slot, IntegrityReport& report,
                                                 const CancelTokenRef& token) {
  IntegrityWalkContext ctx(io, cipher, slot, report, token);
  const TreeSummary summary = ORV_TRY(check_tree(ctx, slot.root, TreeWalkOptions{}));
  // The tree check can return normally after a cancellation with a partial summary; comparing that
  // would record mismatches that do not exist.
  if (ctx.cancelled()) return std::unexpected(interrupted());
  compare_default_tree(ctx, slot, summary);
  ORV_CHECK(check_named_tables(ctx, slot));
  if (slot.pending_free_head != CommitSlot::kNoPage) {
    ORV_CHECK(check_pending_free_chain(ctx, slot.pending_free_head));
  }
  if (ctx.cancelled()) return std::unexpected(interrupted());
  return {};
}

Result<IntegrityReport, StorageError> check_file_integrity(PageIo& io, const PageCipher& cipher,
                                                           bool authenticated_required,
                                                           const CancelTokenRef& token) {
  FileHeader::Bytes raw{};
  ORV_CHECK(io.read_at(0, raw));
  const FileHeader header = ORV_TRY(FileHeader::parse(raw));
  // Masking leaves 0 or 1, so 1 - active below names the other slot.
  const std::size_t active = header.selector & FileHeader::kActiveSlotBit;
  // Either source is enough: when the caller requires authenticated slots, a clear header flag
  // does not relax the check.
  const bool demanded =
      authenticated_required || (header.flags & FileHeader::kAuthenticatedSlotsFlag) != 0;
  IntegrityReport report;
  const CommitSlot& first = header.slots[active];
  const CommitSlot& second = header.slots[1 - active];
  // A slot that open discards (left by a commit that failed before naming it)
  // may reach pages later commits reused: it is not part of the database.
  const Result<SlotChoice, StorageError> choice = choose_commit_slot(header, demanded, cipher.page_mac_key());
  // The discard counts only if the choice succeeded and agrees with the selector; otherwise both
  // slots are examined.
  const bool second_discarded = choice && choice->chosen == active && choice->other_discarded;
  for (const std::size_t index : {active, 1 - active}) {
    if (cancel_requested(token)) return std::unexpected(interrupted());
    if (index != active && second_discarded) continue;
    const CommitSlot& slot = header.slots[index];
    if (!check_slot(slot, index, cipher, demanded, report)) continue;
    // Identical slots, such as compact_database writes, would have the same pages walked twice and
    // each issue doubled. The slot's own checks above have still run for both.
    if (index != active && second == first) continue;
    ORV_CHECK(check_committed_state(io, cipher, slot, report, token));
  }
  // A cancellation noticed after the last walk still discards the report, so a caller does not
  // take an incomplete one for a full result.
  if (cancel_requested(token)) return std::unexpected(interrupted());
  return report;
}

Result<IntegrityReport, StorageError> TxnManager::check_integrity(const CancelTokenRef& token) {
  // Tested before the flag is taken, so a call that is already cancelled returns Interrupted even
  // while another holder has the flag.
  if (cancel_requested(token)) return std::unexpected(interrupted());
  // Held until the check returns, so that no commit rewrites pages while they are being walked.
  const WriterFlagHold hold = ORV_TRY(WriterFlagHold::take(*this));
  return check_file_integrity(*page_io_, cipher_, authenticated_slots_required(), token);
}

}  // namespace orvanta
