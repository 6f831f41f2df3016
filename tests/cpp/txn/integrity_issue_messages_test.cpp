// Names and messages of integrity issues are an external interface: every kind
// is pinned here to its exact name and one sample message.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "txn/integrity_issue.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

// The bytes run first, first + 1 and so on, so no two bytes of one digest are equal. A message
// that dropped, repeated or reversed bytes would then not match the expected hex text.
MerkleHash counting_digest(std::uint8_t first) {
  MerkleHash d{};
  // The cast wraps the sum back to one byte. With first = 0xf0, index 15 gives 0xff and index 16
  // gives 0x100, stored as 0x00, so the last of the 28 bytes is 0x0b.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(first + i);
  return d;
}

// Both strings are spelled out rather than built by a formatter, so the hex output of the messages
// is not checked against itself. Their 56 digits also tie MerkleHash to 28 bytes, printed in lower
// case from index 0 upwards.
const std::string kHexA = "0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425";
const std::string kHexB = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b";

// One row of the table: a sample issue, the exact name of its kind and the whole text expected
// from message().
struct Case {
  IntegrityIssue issue;
  std::string name;
  std::string message;
};

// The rows must stand in the order of the IssueKind enumerators, because the test turns a row's
// index into a kind. A new kind needs its row at the same position as its enumerator; a row put
// elsewhere shifts the ones after it and fails them too.
std::vector<Case> all_kinds() {
  // Two different digests, so that a message which swaps the stored and the recomputed hash does
  // not pass.
  const MerkleHash a = counting_digest(0x0a);
  const MerkleHash b = counting_digest(0xf0);
  // Fields of one issue mostly get different numbers, so arguments printed in the wrong order show
  // up: {6, 11, 9} must read page 6, txn 11, commit txn 9. Limits are passed as constants but
  // written as digits in the text, so changing such a constant fails here. Samples like 1073741825
  // and 675 lie exactly one above their limit. Hashes are padded to eight hex digits, as 0xABC
  // becomes 0x00000abc.
  return {
      {I::CommitSlotChecksumMismatch{0}, "commit_slot_checksum_mismatch",
       "commit slot 0 failed its checksum; its write was torn or altered"},
      {I::CommitSlotMacMismatch{1}, "commit_slot_mac_mismatch",
       "commit slot 1 failed its authentication tag; its contents were altered"},
      {I::CommitSlotDowngrade{1}, "commit_slot_downgrade",
       "commit slot 1 uses the legacy format after V1 became mandatory"},
      {I::CommitSlotUnknownFormat{0}, "commit_slot_unknown_format",
       "commit slot 0 has an unrecognized format marker"},
      {I::CommitSlotUnknownMerkleScheme{0}, "commit_slot_unknown_merkle_scheme",
       "commit slot 0 has an unrecognized Merkle-scheme marker"},
      {I::PageReadFailed{3, "disk on fire"}, "page_read_failed",
       "page:3 could not be read: disk on fire"},
      {I::PageTampered{4}, "page_tampered",
       "page:4 failed its authentication tag; contents were altered"},
      {I::ChecksumMismatch{5}, "checksum_mismatch",
       "page:5 failed its checksum; contents were altered or a write was torn"},
      {I::PageIdMismatch{12, 13}, "page_id_mismatch",
       "physical page:12 embeds the different id page:13"},
      {I::PageTransactionOutOfBounds{6, 11, 9}, "page_transaction_out_of_bounds",
       "page:6 belongs to future txn:11, beyond commit txn:9"},
      {I::ReachablePageOutOfBounds{40, 30}, "reachable_page_out_of_bounds",
       "reachable page:40 lies beyond commit high-water mark 30"},
      {I::TreeDepthMismatch{2, 1, 7, 2}, "tree_depth_mismatch",
       "tree at page:2 records walk capacity 1, but page:7 requires depth 2"},
      {I::PageMerkleMismatch{8, a, b}, "page_merkle_mismatch",
       "page:8 stores Merkle hash " + kHexA + ", but its contents recompute to " + kHexB},
      {I::SlotMerkleRootMismatch{a, b}, "slot_merkle_root_mismatch",
       "commit slot stores Merkle root " + kHexA + ", but the default tree recomputes to " + kHexB},
      {I::PageCountMetadataMismatch{10, 11}, "page_count_metadata_mismatch",
       "commit slot records total_pages 10, but high_water_mark is 11"},
      {I::KeyOrderViolation{9, 3}, "key_order_violation",
       "page:9 has keys out of order at index 3"},
      {I::KeyRangeViolation{9, 0}, "key_range_violation",
       "page:9 has a key outside its parent range at index 0"},
      {I::MalformedPage{2, "leaf cells overlap"}, "malformed_page",
       "page:2 has malformed cell metadata: leaf cells overlap"},
      {I::MalformedOverflowReference{2, 1, 7}, "malformed_overflow_reference",
       "page:2 cell 1 stores 7 overflow-reference bytes; exactly 8 are required"},
      {I::OverflowLengthOutOfBounds{2, 0, 1073741825, kIssueMaxOverflowLength},
       "overflow_length_out_of_bounds",
       "page:2 cell 0 declares an overflow value of 1073741825 bytes; the maximum is 1073741824"},
      {I::OverflowPageDataLengthOutOfBounds{5, 9000, kIssueMaxOverflowPageData},
       "overflow_page_data_length_out_of_bounds",
       "page:5 declares 9000 overflow-data bytes; at most 8092 fit in one page"},
      {I::OverflowChainLengthMismatch{9, 9000, 8092}, "overflow_chain_length_mismatch",
       "overflow chain at page:9 declares 9000 bytes but contains 8092"},
      {I::OverflowChainPageCountOutOfBounds{9, 2, 1}, "overflow_chain_page_count_out_of_bounds",
       "overflow chain at page:9 uses 2 pages; at most 1 are valid for its declared length"},
      {I::OverflowDigestMismatch{9, a, b}, "overflow_digest_mismatch",
       "overflow chain at page:9 stores payload digest " + kHexA +
           ", but its payload recomputes to " + kHexB},
      {I::DuplicatePageRef{3}, "duplicate_page_ref", "page:3 is reachable by more than one path"},
      {I::EntryCountMismatch{5, 4}, "entry_count_mismatch",
       "the commit slot records 5 entries but the tree holds 4"},
      {I::NamedTableEntryCountMismatch{std::string("users"), 0xABC, 3, 2},
       "named_table_entry_count_mismatch",
       "named table `users` (hash 0x00000abc) records 3 entries but its tree holds 2"},
      {I::MalformedTableDescriptor{4, 1, 8, "t", kIssueDescriptorLength},
       "malformed_table_descriptor",
       "page:4 uses Overflow with 8 bytes for table descriptor `t`; an Inline value of exactly 20 "
       "bytes is required"},
      {I::InvalidTableDescriptor{4, "t", "tree depth is zero"}, "invalid_table_descriptor",
       "page:4 has an invalid descriptor for table `t`: tree depth is zero"},
      {I::NamedTableHashCollision{"a", "b", 0x12345678}, "named_table_hash_collision",
       "named tables `a` and `b` share slot hash 0x12345678"},
      {I::DuplicateNamedTableSlotHash{0, 2, 0xff}, "duplicate_named_table_slot_hash",
       "named-table slot entries 0 and 2 repeat hash 0x000000ff"},
      {I::InvalidPageType{6, std::string(kCatalogPageTypeName)}, "invalid_page_type",
       "page:6 is not a Leaf or Branch (catalog) page"},
      {I::PendingFreeEntryCountOutOfBounds{7, 675, kIssueMaxPendingFreeEntries},
       "pending_free_entry_count_out_of_bounds",
       "page:7 records 675 pending-free entries, but at most 674 fit in one page"},
      {I::PendingFreePageOutOfBounds{50, 20}, "pending_free_page_out_of_bounds",
       "pending-free chain page page:50 lies beyond high-water mark 20"},
      {I::PendingFreeEntryOutOfBounds{7, 3, 60, 20}, "pending_free_entry_out_of_bounds",
       "page:7 pending-free entry 3 names page:60, beyond high-water mark 20"},
      {I::PendingFreeTransactionOutOfBounds{7, 0, 0, 9}, "pending_free_transaction_out_of_bounds",
       "page:7 pending-free entry 0 was freed at txn:0, outside committed range txn:1..=txn:9"},
      {I::DuplicatePendingFreeEntry{11, 7, 8}, "duplicate_pending_free_entry",
       "pending-free page page:11 is listed by both page:7 and page:8"},
      {I::PendingFreeEntryStillReachable{11}, "pending_free_entry_still_reachable",
       "pending-free page page:11 is still reachable in the same commit"},
      {I::DanglingForeignKey{"c", "p"}, "dangling_foreign_key",
       "table `c` has a foreign key to table `p`, which does not exist"},
  };
}

TEST(IntegrityIssueMessages, EveryKindHasItsNameAndMessageInOrder) {
  const std::vector<Case> cases = all_kinds();
  // This has to stop the test when it fails: a short table would leave kinds unchecked, and a long
  // one would cast indexes beyond the last kind to IssueKind.
  ASSERT_EQ(cases.size(), kIssueKindCount);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Ties the numeric value of the kind to the row's position, which is what makes the cast of i
    // two lines below meaningful.
    EXPECT_EQ(static_cast<std::size_t>(c.issue.kind()), i);
    EXPECT_EQ(c.issue.name(), c.name);
    // The name can also be looked up from the kind alone, without an issue at hand, and both ways
    // must agree.
    EXPECT_EQ(issue_kind_name(static_cast<IssueKind>(i)), c.name);
    EXPECT_EQ(c.issue.message(), c.message) << c.name;
    // The sink starts with text of its own, because write_message must append. An implementation
    // that assigned to the string would lose the leading "> " and fail.
    std::string sink = "> ";
    c.issue.write_message(sink);
    EXPECT_EQ(sink, "> " + c.message);
    names.insert(c.issue.name());
  }
  // A set drops duplicates, so two kinds sharing one name would leave it smaller than the number
  // of kinds, even if the table above repeated the same mistake.
  EXPECT_EQ(names.size(), kIssueKindCount);
}

// A stored digest of zero bytes means that none was recorded. The message then says so in words
// instead of printing 56 zeros, while the recomputed digest is still printed in full.
TEST(IntegrityIssueMessages, ZeroStoredOverflowDigestReadsAsNoDigest) {
  const I issue = I::OverflowDigestMismatch{9, MerkleHash{}, counting_digest(0x0a)};
  EXPECT_EQ(issue.message(),
            "overflow chain at page:9 has no payload digest; its payload recomputes to " + kHexA);
}

// A table known only by its slot hash has no name to quote, so the text changes its opening and
// drops the backticks. The hash 42 appears as 0x0000002a.
TEST(IntegrityIssueMessages, NamelessTableCountMismatch) {
  const I issue = I::NamedTableEntryCountMismatch{std::nullopt, 42, 3, 2};
  EXPECT_EQ(issue.message(),
            "named table with no catalog name (hash 0x0000002a) records 3 entries but its tree "
            "holds 2");
}

// Names are quoted in backticks, so a backtick or backslash inside one gets a backslash in front.
// Newline, 0xC3 and 0x7F become \x0a, \xc3 and \x7f, while "~" (0x7E) and the space stay as they
// are. The lone 0xC3 is not valid UTF-8, which shows that the escaping goes by bytes and not by
// characters.
TEST(IntegrityIssueMessages, TableNamesAreEscapedByteByByte) {
  // The first piece must be a std::string: adding a char to a bare literal would move a pointer
  // instead of appending.
  const std::string raw = std::string("a`\\\n") + '\xC3' + '\x7F' + "~ z";
  const I issue = I::InvalidTableDescriptor{1, raw, "root page is invalid"};
  EXPECT_EQ(issue.message(),
            "page:1 has an invalid descriptor for table `a\\`\\\\\\x0a\\xc3\\x7f~ z`: root page is "
            "invalid");
}

// The second field is the numeric value type: 0 reads Inline and 2 reads Tombstone. Type 1,
// Overflow, is covered by the sample row of this kind, which also pins the rest of the sentence,
// so a fragment is enough here.
TEST(IntegrityIssueMessages, ValueTypesAreNamed) {
  EXPECT_NE(I(I::MalformedTableDescriptor{4, 0, 3, "t", 20}).message().find("uses Inline with 3"),
            std::string::npos);
  EXPECT_NE(
      I(I::MalformedTableDescriptor{4, 2, 0, "t", 20}).message().find("uses Tombstone with 0"),
      std::string::npos);
}

}  // namespace
}  // namespace orvanta
