// IntegrityIssue: one finding of the integrity check (transaction layer; pure
// data). The check records each fault as an issue and goes on; the report
// carries them in the order they were found.
//
// The kinds, their order (the IssueKind number), their snake_case names and
// their messages are an external interface: the Python binding reports each
// issue as its name and message and the shell prints the messages. Never
// reorder, rename or reword them.
//
// How values appear in messages: a page id as "page:7"; a transaction id as
// "txn:9"; slot indexes, counts, indexes, lengths, depths, total_pages and
// high_water_mark in plain decimal; a digest as 56 lowercase hex digits; a
// name hash as 0x and 8 lowercase hex digits; a table name between backticks
// with `\` -> `\\`, a backtick -> `\` + backtick, and bytes outside
// 0x20..0x7E as `\xNN`; a value type as "Inline", "Overflow" or "Tombstone".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/page_id.h"
#include "page/page.h"

namespace orvanta {

enum class IssueKind : std::uint8_t {
  CommitSlotChecksumMismatch,          // 0
  CommitSlotMacMismatch,               // 1
  CommitSlotDowngrade,                 // 2
  CommitSlotUnknownFormat,             // 3
  CommitSlotUnknownMerkleScheme,       // 4
  PageReadFailed,                      // 5
  PageTampered,                        // 6
  ChecksumMismatch,                    // 7
  PageIdMismatch,                      // 8
  PageTransactionOutOfBounds,          // 9
  ReachablePageOutOfBounds,            // 10
  TreeDepthMismatch,                   // 11
  PageMerkleMismatch,                  // 12
  SlotMerkleRootMismatch,              // 13
  PageCountMetadataMismatch,           // 14
  KeyOrderViolation,                   // 15
  KeyRangeViolation,                   // 16
  MalformedPage,                       // 17
  MalformedOverflowReference,          // 18
  OverflowLengthOutOfBounds,           // 19
  OverflowPageDataLengthOutOfBounds,   // 20
  OverflowChainLengthMismatch,         // 21
  OverflowChainPageCountOutOfBounds,   // 22
  OverflowDigestMismatch,              // 23
  DuplicatePageRef,                    // 24
  EntryCountMismatch,                  // 25
  NamedTableEntryCountMismatch,        // 26
  MalformedTableDescriptor,            // 27
  InvalidTableDescriptor,              // 28
  NamedTableHashCollision,             // 29
  DuplicateNamedTableSlotHash,         // 30
  InvalidPageType,                     // 31
  PendingFreeEntryCountOutOfBounds,    // 32
  PendingFreePageOutOfBounds,          // 33
  PendingFreeEntryOutOfBounds,         // 34
  PendingFreeTransactionOutOfBounds,   // 35
  DuplicatePendingFreeEntry,           // 36
  PendingFreeEntryStillReachable,      // 37
  DanglingForeignKey,                  // 38
};

inline constexpr std::size_t kIssueKindCount = 39;

// The stable snake_case name of `kind` ("commit_slot_checksum_mismatch", ...).
std::string_view issue_kind_name(IssueKind kind) noexcept;

// Fixed values the checks put into issues.
inline constexpr std::uint64_t kIssueMaxOverflowLength = 1073741824;  // kind 19
inline constexpr std::uint64_t kIssueMaxOverflowPageData = 8092;      // kind 20
inline constexpr std::uint64_t kIssueDescriptorLength = 20;           // kind 27
inline constexpr std::uint64_t kIssueMaxPendingFreeEntries = 674;     // kind 32

// Expected type names of InvalidPageType (kind 31).
inline constexpr std::string_view kTreePageTypeName = "Leaf or Branch";
inline constexpr std::string_view kCatalogPageTypeName = "Leaf or Branch (catalog)";
inline constexpr std::string_view kOverflowPageTypeName = "Overflow";
inline constexpr std::string_view kPendingFreePageTypeName = "PendingFree";

// Whether an issue of this kind means the bytes on disk were altered (commit
// slots failing their checks, a tampered page, a checksum mismatch) rather
// than merely unreadable or inconsistent.
bool means_altered_bytes(IssueKind kind) noexcept;

class IntegrityIssue {
 public:
  // Payloads, one per kind, in kind order; fields in message order. A table
  // name is the raw key bytes (not necessarily UTF-8).
  struct CommitSlotChecksumMismatch { std::uint64_t slot; };
  struct CommitSlotMacMismatch { std::uint64_t slot; };
  struct CommitSlotDowngrade { std::uint64_t slot; };
  struct CommitSlotUnknownFormat { std::uint64_t slot; };
  struct CommitSlotUnknownMerkleScheme { std::uint64_t slot; };
  struct PageReadFailed { PageId page; std::string failure; };  // the error's message
  struct PageTampered { PageId page; };
  struct ChecksumMismatch { PageId page; };
  struct PageIdMismatch { PageId position; PageId stored; };
  struct PageTransactionOutOfBounds { PageId page; std::uint64_t page_txn, commit_txn; };
  struct ReachablePageOutOfBounds { PageId page; std::uint32_t high_water_mark; };
  struct TreeDepthMismatch {
    PageId root;
    std::uint16_t recorded_depth;
    PageId leaf;
    std::uint32_t leaf_depth;
  };
  struct PageMerkleMismatch { PageId page; MerkleHash stored, recomputed; };
  struct SlotMerkleRootMismatch { MerkleHash stored, recomputed; };
  struct PageCountMetadataMismatch { std::uint32_t total_pages, high_water_mark; };
  struct KeyOrderViolation { PageId page; std::uint64_t index; };
  struct KeyRangeViolation { PageId page; std::uint64_t index; };
  struct MalformedPage { PageId page; std::string reason; };
  struct MalformedOverflowReference { PageId page; std::uint64_t cell, length; };
  struct OverflowLengthOutOfBounds {
    PageId page;
    std::uint64_t cell;
    std::uint32_t declared;
    std::uint64_t maximum;
  };
  struct OverflowPageDataLengthOutOfBounds {
    PageId page;
    std::uint32_t declared;
    std::uint64_t maximum;
  };
  struct OverflowChainLengthMismatch { PageId first; std::uint32_t declared; std::uint64_t found; };
  struct OverflowChainPageCountOutOfBounds { PageId first; std::uint64_t used, allowed; };
  // An all-zero `stored` means the chain stores no digest.
  struct OverflowDigestMismatch { PageId first; MerkleHash stored, recomputed; };
  struct DuplicatePageRef { PageId page; };
  struct EntryCountMismatch { std::uint64_t recorded, counted; };
  struct NamedTableEntryCountMismatch {
    std::optional<std::string> name;
    std::uint32_t hash;
    std::uint64_t recorded, counted;
  };
  struct MalformedTableDescriptor {
    PageId page;
    std::uint8_t value_type;  // the stored ValueType byte
    std::uint64_t length;
    std::string name;
    std::uint64_t required;
  };
  struct InvalidTableDescriptor { PageId page; std::string name; std::string reason; };
  struct NamedTableHashCollision { std::string first, second; std::uint32_t hash; };
  struct DuplicateNamedTableSlotHash { std::uint64_t first, second; std::uint32_t hash; };
  struct InvalidPageType { PageId page; std::string expected; };
  struct PendingFreeEntryCountOutOfBounds {
    PageId page;
    std::uint32_t count;
    std::uint64_t maximum;
  };
  struct PendingFreePageOutOfBounds { PageId page; std::uint32_t high_water_mark; };
  struct PendingFreeEntryOutOfBounds {
    PageId page;
    std::uint64_t index;
    PageId listed;
    std::uint32_t high_water_mark;
  };
  struct PendingFreeTransactionOutOfBounds {
    PageId page;
    std::uint64_t index;
    std::uint64_t freed_by, commit_txn;
  };
  struct DuplicatePendingFreeEntry { PageId listed, first_chain_page, second_chain_page; };
  struct PendingFreeEntryStillReachable { PageId listed; };
  // Found by the SQL layer in its catalog, not in the pages: a table's foreign
  // key whose table is gone (names as stored).
  struct DanglingForeignKey { std::string table, referenced; };

  using Payload = std::variant<
      CommitSlotChecksumMismatch, CommitSlotMacMismatch, CommitSlotDowngrade,
      CommitSlotUnknownFormat, CommitSlotUnknownMerkleScheme, PageReadFailed, PageTampered,
      ChecksumMismatch, PageIdMismatch, PageTransactionOutOfBounds, ReachablePageOutOfBounds,
      TreeDepthMismatch, PageMerkleMismatch, SlotMerkleRootMismatch, PageCountMetadataMismatch,
      KeyOrderViolation, KeyRangeViolation, MalformedPage, MalformedOverflowReference,
      OverflowLengthOutOfBounds, OverflowPageDataLengthOutOfBounds, OverflowChainLengthMismatch,
      OverflowChainPageCountOutOfBounds, OverflowDigestMismatch, DuplicatePageRef,
      EntryCountMismatch, NamedTableEntryCountMismatch, MalformedTableDescriptor,
      InvalidTableDescriptor, NamedTableHashCollision, DuplicateNamedTableSlotHash,
      InvalidPageType, PendingFreeEntryCountOutOfBounds, PendingFreePageOutOfBounds,
      PendingFreeEntryOutOfBounds, PendingFreeTransactionOutOfBounds, DuplicatePendingFreeEntry,
      PendingFreeEntryStillReachable, DanglingForeignKey>;
  static_assert(std::variant_size_v<Payload> == kIssueKindCount);

  template <class T>
    requires std::is_constructible_v<Payload, T&&>
  IntegrityIssue(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  // Out of line: copying or destroying the payload variant is costly to
  // compile, so it is done once, not in every unit that passes errors on.
  IntegrityIssue(const IntegrityIssue&);
  IntegrityIssue(IntegrityIssue&&) noexcept;
  IntegrityIssue& operator=(const IntegrityIssue&);
  IntegrityIssue& operator=(IntegrityIssue&&) noexcept;
  ~IntegrityIssue();

  IssueKind kind() const noexcept { return static_cast<IssueKind>(payload_.index()); }
  std::string_view name() const noexcept { return issue_kind_name(kind()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }

  // The one-line English message.
  std::string message() const;
  // Appends the message to `sink`.
  void write_message(std::string& sink) const;

 private:
  Payload payload_;
};

// The result of one integrity check.
struct IntegrityReport {
  std::vector<IntegrityIssue> issues;  // in the order found
  std::uint64_t pages_checked = 0;     // page reads that passed MAC and checksum
};

}  // namespace orvanta
