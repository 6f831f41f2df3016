// The integrity tree walk (transaction layer): the page-level half of the
// integrity check. It walks one B+tree of a commit slot from its root and
// reads every page it reaches straight from the file (never through the page
// cache), checking MAC, checksum, own id, transaction id, cell layout, key
// order, key ranges inherited from the parent, child references, every
// overflow chain and, when the slot keeps them, the stored subtree digests.
//
// Every fault becomes an IntegrityIssue in the report and the walk goes on;
// only a tripped cancellation token stops it (Interrupted). A page that cannot
// be read, or fails its MAC or checksum, or whose cell metadata is malformed,
// is reported once and not entered: nothing below it is visited or counted.
//
// The walks of one commit slot share one visited set, so each page is read at
// most once per slot and a page reached twice is reported as such. Trees are
// walked with an explicit stack; a frame carries copies of its two bound keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "buffer/shared_page.h"
#include "common/cancel_token.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"
#include "txn/integrity_issue.h"
#include "txn/verified_tree_walk.h"

namespace orvanta {

class PageIo;
class PageCipher;
struct CommitSlot;

// The state shared by every walk of one commit slot.
struct IntegrityWalkContext {
  IntegrityWalkContext(PageIo& io, const PageCipher& cipher, const CommitSlot& slot,
                       IntegrityReport& report, const CancelTokenRef& token);

  PageIo& io;
  const PageCipher& cipher;
  std::uint64_t commit_txn;        // the slot's txn_id
  std::uint32_t high_water_mark;   // page ids at or above it are out of bounds
  bool digests_verified;           // merkle_scheme 1 and a non-zero merkle_root
  bool keeps_digests;              // merkle_scheme is not 0
  PageIdSet visited;
  IntegrityReport& report;
  const CancelTokenRef& token;

  void record(IntegrityIssue issue) { report.issues.push_back(std::move(issue)); }
  bool cancelled() const noexcept { return cancel_requested(token); }
};

// Reads page `id`: a failed MAC records page_tampered, a failed checksum
// checksum_mismatch, any other failure page_read_failed, and nothing is
// returned. A page that passes is counted; a wrong stored id or a transaction
// id above the commit's is recorded and the page is still returned.
SharedPage read_checked_page(IntegrityWalkContext& ctx, PageId id);

// The cells of a leaf or branch whose cell metadata is sound, or the reason
// text of the first rule it breaks.
using LeafLayout = std::variant<std::vector<LeafCellRef>, std::string>;
using BranchLayout = std::variant<std::vector<BranchCellRef>, std::string>;
LeafLayout check_leaf_layout(const Page& page);
BranchLayout check_branch_layout(const Page& page);

// A key bound of a walk frame; null when the side is open.
using BoundKey = std::shared_ptr<const SecretBuffer>;

// Key order within the page, then every key against [lower, upper). Returns
// whether nothing was recorded.
bool check_keys(IntegrityWalkContext& ctx, PageId page,
                const std::vector<std::span<const std::uint8_t>>& keys, const BoundKey& lower,
                const BoundKey& upper);

// Checks the chain of the Overflow cell `index` of `leaf` and returns its
// payload digest, or none when the reference is malformed, the chain is
// broken, the digest was abandoned or nothing could be compared.
Result<std::optional<MerkleHash>, StorageError> check_overflow_chain(IntegrityWalkContext& ctx,
                                                                    PageId leaf_id,
                                                                    const Page& leaf,
                                                                    std::size_t index,
                                                                    const LeafCellRef& cell);

// What a tree walk learned for the digest verification.
struct DigestState {
  struct Entry {
    bool leaf = false;
    MerkleHash recomputed{};         // leaves: the recomputed leaf digest
    MerkleHash stored{};             // the page's subtree_digest
    std::vector<PageId> children;    // branches: child ids in child order
  };
  std::vector<PageId> visit_list;    // pages in visiting order
  std::unordered_map<PageId, Entry, PageIdHash> entries;
};

// Compares stored and recomputed subtree digests from the bottom up. In the
// full mode every page is verified; otherwise every page when the root stores
// a digest, else only the pages that store one. Returns the root's digest.
Result<std::optional<MerkleHash>, StorageError> verify_subtree_digests(IntegrityWalkContext& ctx,
                                                                      DigestState& state,
                                                                      PageId root, bool full);

struct DeepestLeaf {
  PageId page = 0;
  std::uint32_t depth = 0;  // the root has depth 1
};

struct TreeSummary {
  std::uint64_t entries = 0;  // cells of every leaf that passed its layout check
  std::optional<DeepestLeaf> deepest;
  std::optional<MerkleHash> root_digest;  // only when digests were verified
};

// How one tree is walked: the default tree in full mode, the named-table tree
// and the named tables in partial mode; the named-table tree names its pages
// differently and reads its leaves as table descriptors.
struct TreeWalkOptions {
  bool full_verification = true;
  std::string_view expected_type = kTreePageTypeName;
  std::function<void(PageId, const Page&, const std::vector<LeafCellRef>&)> on_leaf;
};

Result<TreeSummary, StorageError> check_tree(IntegrityWalkContext& ctx, PageId root,
                                             const TreeWalkOptions& options);

}  // namespace orvanta
