/*
 * Turns a recorded fault into its stable name and its one-line message. The variant index of the
 * payload is the kind number: it picks the entry in the name table, while std::visit picks the
 * lambda that words the message. Small helpers give ids, hashes, digests and table names one fixed
 * spelling, so a message calls them instead of formatting such values itself. Nothing is cached:
 * message() and write_message() render afresh on each call. The name table, the lambdas and the
 * header's enum must stay in step.
 */
#include "txn/integrity_issue.h"

#include <fmt/core.h>

#include <array>
#include <iterator>

#include "txn/merkle_digest.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

// Indexed by the kind number, so the order must be that of IssueKind: kind 7, ChecksumMismatch,
// finds checksum_mismatch. One name too many does not compile, but one too few does and leaves an
// empty name at the end, and a swapped pair goes unnoticed.
constexpr std::array<std::string_view, kIssueKindCount> kNames = {
    "commit_slot_checksum_mismatch",
    "commit_slot_mac_mismatch",
    "commit_slot_downgrade",
    "commit_slot_unknown_format",
    "commit_slot_unknown_merkle_scheme",
    "page_read_failed",
    "page_tampered",
    "checksum_mismatch",
    "page_id_mismatch",
    "page_transaction_out_of_bounds",
    "reachable_page_out_of_bounds",
    "tree_depth_mismatch",
    "page_merkle_mismatch",
    "slot_merkle_root_mismatch",
    "page_count_metadata_mismatch",
    "key_order_violation",
    "key_range_violation",
    "malformed_page",
    "malformed_overflow_reference",
    "overflow_length_out_of_bounds",
    "overflow_page_data_length_out_of_bounds",
    "overflow_chain_length_mismatch",
    "overflow_chain_page_count_out_of_bounds",
    "overflow_digest_mismatch",
    "duplicate_page_ref",
    "entry_count_mismatch",
    "named_table_entry_count_mismatch",
    "malformed_table_descriptor",
    "invalid_table_descriptor",
    "named_table_hash_collision",
    "duplicate_named_table_slot_hash",
    "invalid_page_type",
    "pending_free_entry_count_out_of_bounds",
    "pending_free_page_out_of_bounds",
    "pending_free_entry_out_of_bounds",
    "pending_free_transaction_out_of_bounds",
    "duplicate_pending_free_entry",
    "pending_free_entry_still_reachable",
    "dangling_foreign_key",
};

// Marks the number as a page id; a high-water mark or an index in the same message is passed
// unwrapped and prints as a bare number.
std::string page(PageId id) { return fmt::format("page:{}", id); }
std::string txn(std::uint64_t id) { return fmt::format("txn:{}", id); }
std::string hash(std::uint32_t h) { return fmt::format("0x{:08x}", h); }

// Two digits per byte, with the leading zero kept: 0x0a gives 0a. Dropping it would shorten the
// text and let different digests print alike.
std::string digest(const MerkleHash& d) {
  std::string out;
  out.reserve(2 * d.size());
  for (std::uint8_t b : d) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Between backticks; every byte that is not printable ASCII is escaped, so a
// name can neither break the line nor smuggle terminal control sequences.
std::string name(std::string_view raw) {
  std::string out = "`";
  for (char c : raw) {
    // char may be signed, so a byte such as 0xC3 would compare as negative; the unsigned copy lets
    // the range test below see 195.
    const auto b = static_cast<std::uint8_t>(c);
    // Escaping the backslash itself keeps the escapes unambiguous: a newline byte prints as \x0a,
    // while a name holding those four characters prints as \\x0a.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '`') {
      out += "\\`";
    } else if (b < 0x20 || b > 0x7E) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  out += '`';
  return out;
}

// The byte comes from a page under check and need not be a valid type: 3 or more gives Unknown.
std::string_view value_type_name(std::uint8_t type) {
  switch (type) {
    case 0: return "Inline";
    case 1: return "Overflow";
    case 2: return "Tombstone";
    default: return "Unknown";
  }
}

// Joins the lambdas into one callable whose overload is chosen by argument type. The using line
// brings the call operators of the bases into one overload set, without which the call would be
// ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// std::visit demands a match for each alternative, so a payload type without a lambda here does
// not compile, and each lambda must return std::string. Nothing checks that arguments follow the
// placeholders in meaning, so two numbers swapped in a call would go unnoticed.
std::string render(const I::Payload& payload) {
  return std::visit(
      Overloaded{
          [](const I::CommitSlotChecksumMismatch& v) {
            return fmt::format("commit slot {} failed its checksum; its write was torn or altered",
                               v.slot);
          },
          [](const I::CommitSlotMacMismatch& v) {
            return fmt::format(
                "commit slot {} failed its authentication tag; its contents were altered", v.slot);
          },
          [](const I::CommitSlotDowngrade& v) {
            return fmt::format("commit slot {} uses the legacy format after V1 became mandatory",
                               v.slot);
          },
          [](const I::CommitSlotUnknownFormat& v) {
            return fmt::format("commit slot {} has an unrecognized format marker", v.slot);
          },
          [](const I::CommitSlotUnknownMerkleScheme& v) {
            return fmt::format("commit slot {} has an unrecognized Merkle-scheme marker", v.slot);
          },
          [](const I::PageReadFailed& v) {
            return fmt::format("{} could not be read: {}", page(v.page), v.failure);
          },
          [](const I::PageTampered& v) {
            return fmt::format("{} failed its authentication tag; contents were altered",
                               page(v.page));
          },
          [](const I::ChecksumMismatch& v) {
            return fmt::format("{} failed its checksum; contents were altered or a write was torn",
                               page(v.page));
          },
          [](const I::PageIdMismatch& v) {
            return fmt::format("physical {} embeds the different id {}", page(v.position),
                               page(v.stored));
          },
          [](const I::PageTransactionOutOfBounds& v) {
            return fmt::format("{} belongs to future {}, beyond commit {}", page(v.page),
                               txn(v.page_txn), txn(v.commit_txn));
          },
          [](const I::ReachablePageOutOfBounds& v) {
            return fmt::format("reachable {} lies beyond commit high-water mark {}", page(v.page),
                               v.high_water_mark);
          },
          [](const I::TreeDepthMismatch& v) {
            // The page and depth named last are those of a leaf: with 2 recorded and a leaf at
            // depth 3, the tree at page:5 records walk capacity 2, but page:9 requires depth 3.
            return fmt::format("tree at {} records walk capacity {}, but {} requires depth {}",
                               page(v.root), v.recorded_depth, page(v.leaf), v.leaf_depth);
          },
          [](const I::PageMerkleMismatch& v) {
            return fmt::format("{} stores Merkle hash {}, but its contents recompute to {}",
                               page(v.page), digest(v.stored), digest(v.recomputed));
          },
          [](const I::SlotMerkleRootMismatch& v) {
            return fmt::format(
                "commit slot stores Merkle root {}, but the default tree recomputes to {}",
                digest(v.stored), digest(v.recomputed));
          },
          [](const I::PageCountMetadataMismatch& v) {
            return fmt::format("commit slot records total_pages {}, but high_water_mark is {}",
                               v.total_pages, v.high_water_mark);
          },
          [](const I::KeyOrderViolation& v) {
            return fmt::format("{} has keys out of order at index {}", page(v.page), v.index);
          },
          [](const I::KeyRangeViolation& v) {
            return fmt::format("{} has a key outside its parent range at index {}", page(v.page),
                               v.index);
          },
          [](const I::MalformedPage& v) {
            return fmt::format("{} has malformed cell metadata: {}", page(v.page), v.reason);
          },
          [](const I::MalformedOverflowReference& v) {
            // The 8 is fixed text, not a payload field, so a change of the reference size has to
            // be made here too.
            return fmt::format(
                "{} cell {} stores {} overflow-reference bytes; exactly 8 are required",
                page(v.page), v.cell, v.length);
          },
          [](const I::OverflowLengthOutOfBounds& v) {
            return fmt::format(
                "{} cell {} declares an overflow value of {} bytes; the maximum is {}",
                page(v.page), v.cell, v.declared, v.maximum);
          },
          [](const I::OverflowPageDataLengthOutOfBounds& v) {
            return fmt::format("{} declares {} overflow-data bytes; at most {} fit in one page",
                               page(v.page), v.declared, v.maximum);
          },
          [](const I::OverflowChainLengthMismatch& v) {
            return fmt::format("overflow chain at {} declares {} bytes but contains {}",
                               page(v.first), v.declared, v.found);
          },
          [](const I::OverflowChainPageCountOutOfBounds& v) {
            return fmt::format(
                "overflow chain at {} uses {} pages; at most {} are valid for its declared length",
                page(v.first), v.used, v.allowed);
          },
          [](const I::OverflowDigestMismatch& v) {
            // A zero digest stands for none stored, so it gets its own wording instead of being
            // shown as a row of zeros.
            if (is_zero_digest(v.stored)) {
              return fmt::format(
                  "overflow chain at {} has no payload digest; its payload recomputes to {}",
                  page(v.first), digest(v.recomputed));
            }
            return fmt::format(
                "overflow chain at {} stores payload digest {}, but its payload recomputes to {}",
                page(v.first), digest(v.stored), digest(v.recomputed));
          },
          [](const I::DuplicatePageRef& v) {
            return fmt::format("{} is reachable by more than one path", page(v.page));
          },
          [](const I::EntryCountMismatch& v) {
            return fmt::format("the commit slot records {} entries but the tree holds {}",
                               v.recorded, v.counted);
          },
          [](const I::NamedTableEntryCountMismatch& v) {
            // The name is optional because a table known only from the slot's directory has a hash
            // and no name. The substitute text goes in without backticks, so it cannot be taken
            // for a table called that.
            return fmt::format("named table {} (hash {}) records {} entries but its tree holds {}",
                               v.name ? name(*v.name) : std::string("with no catalog name"),
                               hash(v.hash), v.recorded, v.counted);
          },
          [](const I::MalformedTableDescriptor& v) {
            // The type is shown along with the length because either can be the fault: an Overflow
            // value of the right length is rejected too.
            return fmt::format(
                "{} uses {} with {} bytes for table descriptor {}; an Inline value of exactly {} "
                "bytes is required",
                page(v.page), value_type_name(v.value_type), v.length, name(v.name), v.required);
          },
          [](const I::InvalidTableDescriptor& v) {
            return fmt::format("{} has an invalid descriptor for table {}: {}", page(v.page),
                               name(v.name), v.reason);
          },
          [](const I::NamedTableHashCollision& v) {
            return fmt::format("named tables {} and {} share slot hash {}", name(v.first),
                               name(v.second), hash(v.hash));
          },
          [](const I::DuplicateNamedTableSlotHash& v) {
            return fmt::format("named-table slot entries {} and {} repeat hash {}", v.first,
                               v.second, hash(v.hash));
          },
          [](const I::InvalidPageType& v) {
            return fmt::format("{} is not a {} page", page(v.page), v.expected);
          },
          [](const I::PendingFreeEntryCountOutOfBounds& v) {
            return fmt::format("{} records {} pending-free entries, but at most {} fit in one page",
                               page(v.page), v.count, v.maximum);
          },
          [](const I::PendingFreePageOutOfBounds& v) {
            return fmt::format("pending-free chain page {} lies beyond high-water mark {}",
                               page(v.page), v.high_water_mark);
          },
          [](const I::PendingFreeEntryOutOfBounds& v) {
            return fmt::format("{} pending-free entry {} names {}, beyond high-water mark {}",
                               page(v.page), v.index, page(v.listed), v.high_water_mark);
          },
          [](const I::PendingFreeTransactionOutOfBounds& v) {
            // The range in the text is inclusive at both ends: with commit 9, a page freed at
            // txn:12 is outside txn:1..=9, and so is one freed at txn:0.
            return fmt::format(
                "{} pending-free entry {} was freed at {}, outside committed range txn:1..={}",
                page(v.page), v.index, txn(v.freed_by), txn(v.commit_txn));
          },
          [](const I::DuplicatePendingFreeEntry& v) {
            return fmt::format("pending-free page {} is listed by both {} and {}", page(v.listed),
                               page(v.first_chain_page), page(v.second_chain_page));
          },
          [](const I::PendingFreeEntryStillReachable& v) {
            return fmt::format("pending-free page {} is still reachable in the same commit",
                               page(v.listed));
          },
          [](const I::DanglingForeignKey& v) {
            return fmt::format("table {} has a foreign key to table {}, which does not exist",
                               name(v.table), name(v.referenced));
          },
      },
      payload);
}

}  // namespace

std::string_view issue_kind_name(IssueKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // An index past the table gives unknown instead of reading beyond it. That also covers a variant
  // left without a value, whose index, cut to the 8 bits of IssueKind, is 255.
  return index < kNames.size() ? kNames[index] : std::string_view("unknown");
}

// Out of line on purpose (see the header).
IntegrityIssue::IntegrityIssue(const IntegrityIssue&) = default;
// noexcept lets a std::vector of issues move its elements when it grows; without it the vector
// would copy them, strings included.
IntegrityIssue::IntegrityIssue(IntegrityIssue&&) noexcept = default;
IntegrityIssue& IntegrityIssue::operator=(const IntegrityIssue&) = default;
IntegrityIssue& IntegrityIssue::operator=(IntegrityIssue&&) noexcept = default;
IntegrityIssue::~IntegrityIssue() = default;

std::string IntegrityIssue::message() const { return render(payload_); }

// Renders into a temporary and then appends, so what the sink already holds stays in front, and no
// separator is added.
void IntegrityIssue::write_message(std::string& sink) const { sink += render(payload_); }

// Only the listed kinds count. Failed reads, Merkle and overflow digest mismatches and the
// structural faults fall to the default, and so would a new kind, silently, until it is added
// here.
bool means_altered_bytes(IssueKind kind) noexcept {
  switch (kind) {
    case IssueKind::CommitSlotChecksumMismatch:
    case IssueKind::CommitSlotMacMismatch:
    case IssueKind::CommitSlotDowngrade:
    case IssueKind::CommitSlotUnknownFormat:
    case IssueKind::CommitSlotUnknownMerkleScheme:
    case IssueKind::PageTampered:
    case IssueKind::ChecksumMismatch: return true;
    default: return false;
  }
}

}  // namespace orvanta
