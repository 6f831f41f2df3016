// Verification of stored subtree digests after an integrity tree walk.
#include "txn/integrity_walk.h"
#include "txn/merkle_digest.h"
#include "txn/recomputed_digest.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

using Computed = std::unordered_map<PageId, MerkleHash, PageIdHash>;

// The recomputed digest of a branch, or none when a child has none.
Result<std::optional<MerkleHash>, StorageError> branch_digest(IntegrityWalkContext& ctx,
                                                             const DigestState::Entry& entry,
                                                             const Computed& computed) {
  std::vector<MerkleHash> children;
  children.reserve(entry.children.size());
  for (PageId child : entry.children) {
    if (ctx.cancelled()) return std::unexpected(StorageError::Interrupted{});
    const auto it = computed.find(child);
    if (it == computed.end()) return std::nullopt;
    children.push_back(it->second);
  }
  return recompute_branch_digest(children);
}

}  // namespace

// Recomputes digests from the leaves upward, compares each with the stored one and returns the
// root's, or none when it could not be worked out. Entries are taken out of the state on the way,
// so a state serves one call.
Result<std::optional<MerkleHash>, StorageError> verify_subtree_digests(IntegrityWalkContext& ctx,
                                                                      DigestState& state,
                                                                      PageId root, bool full) {
  const auto root_entry = state.entries.find(root);
  // A root with a stored digest makes the whole tree strict: a page whose stored digest is zero is
  // then compared too, not skipped.
  const bool every_page =
      full || (root_entry != state.entries.end() && !is_zero_digest(root_entry->second.stored));
  Computed computed;
  // The visit list has every page after its parent: backwards, children first.
  for (auto it = state.visit_list.rbegin(); it != state.visit_list.rend(); ++it) {
    if (ctx.cancelled()) return std::unexpected(StorageError::Interrupted{});
    // A page visited twice loses its entry the first time, so it is verified and reported once.
    auto node = state.entries.extract(*it);
    if (node.empty()) continue;
    const DigestState::Entry& entry = node.mapped();
    if (!every_page && is_zero_digest(entry.stored)) continue;
    std::optional<MerkleHash> digest = entry.recomputed;
    if (!entry.leaf) digest = ORV_TRY(branch_digest(ctx, entry, computed));
    if (!digest) continue;
    if (*digest != entry.stored) ctx.record(I::PageMerkleMismatch{*it, entry.stored, *digest});
    // Parents build on the recomputed digest, not the stored one. A wrong digest stored in a leaf
    // is thus reported for that leaf alone, while changed leaf contents can also show in its
    // ancestors.
    computed.insert_or_assign(*it, *digest);
  }
  const auto found = computed.find(root);
  if (found == computed.end()) return std::nullopt;
  return found->second;
}

}  // namespace orvanta
