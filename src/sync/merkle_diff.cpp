/*
 * Finds the local entries a peer may lack by comparing two page trees digest by digest, and can
 * also fetch a peer's whole tree. diff_with_peer walks pairs of pages from both roots, drops a
 * pair whose hashes agree, and gathers local entries where they differ. Each remote page costs a
 * request and an answer through ask_peer, so the transport must be free of other traffic
 * meanwhile. All gathered entries pass through append_diff_entries, which enforces the size
 * limits, and sets of seen pages make a walk end even when a tree loops.
 */
#include "sync/merkle_diff.h"

#include <fmt/core.h>

#include <deque>
#include <optional>
#include <utility>

#include "sync/page_digest.h"

namespace orvanta::sync {
namespace {

StorageError diff_corrupt() { return StorageError::DatabaseCorrupted{}; }

// The entry, page and byte limits keep the corruption kind but say what was
// exceeded: a table past them is large, not damaged. The session names the
// table (name_limited_table).
StorageError too_many_entries() {
  return StorageError::DatabaseCorrupted{
      "more than 1,000,000 entries to send; sync is limited to 1,000,000 per table"};
}
StorageError too_many_pages() {
  return StorageError::DatabaseCorrupted{
      "more than 1,000,000 pages to compare; sync is limited to 1,000,000 per table"};
}
StorageError too_many_bytes() {
  return StorageError::DatabaseCorrupted{
      "more than 64 MiB of entries to send; sync is limited to 64 MiB per table (one patch)"};
}

// The peer's digests lead to one of its pages twice (a loop, or a page under
// two parents), or one is malformed: its tree, not this database, is at
// fault.
StorageError peer_page_repeated(PageId page) {
  return StorageError::Sync{fmt::format(
      "peer sent invalid digests: {} of its tree is reached twice", page_id_display(page))};
}

// A corruption verdict on the peer's digest is recast as a Sync error, so that the local database
// is not reported as damaged. Other errors pass through unchanged.
Result<void, StorageError> validate_peer_digest(PageId page, const PageDigest& digest) {
  auto valid = validate_digest(page, digest);
  if (!valid && valid.error().is<StorageError::DatabaseCorrupted>()) {
    return std::unexpected(StorageError::Sync{
        fmt::format("peer sent invalid digests: its digest of {} is malformed",
                    page_id_display(page))});
  }
  return valid;
}

StorageError diff_io(std::string text) {
  return StorageError::Io{IoError::custom(IoErrorKind::Other, std::move(text))};
}

bool is_zero(const MerkleHash& hash) { return hash == MerkleHash{}; }

// Two digests settle a pair only when equal and present.
bool same_digest(const MerkleHash& a, const MerkleHash& b) { return !is_zero(a) && a == b; }

// One request to the responder and its one answer, a `Response` message
// (named `expected` in the error when another comes).
template <class Response, class Request>
Result<Response, StorageError> ask_peer(SyncTransport& transport, Request request,
                                        std::string_view expected) {
  // Exactly one receive follows each send. An answer left unread would be taken for the reply to
  // the next request.
  if (auto sent = transport.send(std::move(request)); !sent) {
    return std::unexpected(diff_io(sent.error().message()));
  }
  auto received = transport.recv();
  if (!received) return std::unexpected(diff_io(received.error().message()));
  if (auto* response = std::get_if<Response>(&*received)) return std::move(*response);
  // A refusal by the peer ends the exchange, its own text carried in an Io error.
  if (auto* error = std::get_if<message::Error>(&*received)) {
    return std::unexpected(diff_io(std::move(error->message)));
  }
  return std::unexpected(
      diff_io(fmt::format("expected {}, got {}", expected, message_name(*received))));
}

// The responder's digest of page `remote`.
Result<PageDigest, StorageError> remote_digest(SyncTransport& transport, PageId remote) {
  message::DigestRequest request;
  request.page_ids.push_back(remote);
  message::DigestResponse response =
      ORV_TRY(ask_peer<message::DigestResponse>(transport, std::move(request), "DigestResponse"));
  // The page id is checked as well as the count, since a digest of some other page would steer the
  // walk wrongly.
  if (response.digests.size() != 1 || response.digests[0].page_id != remote) {
    return std::unexpected(diff_io("digest response must contain exactly the requested page"));
  }
  return std::move(response.digests[0]);
}

// The responder's records of leaf `remote`, whose digest it has given.
Result<std::vector<DiffEntry>, StorageError> remote_leaf(SyncTransport& transport, PageId remote) {
  message::EntriesRequest request;
  request.page_ids.push_back(remote);
  message::EntriesResponse response =
      ORV_TRY(ask_peer<message::EntriesResponse>(transport, std::move(request), "EntriesResponse"));
  return std::move(response.entries);
}

// The local subtree under `page`, depth-first in key order, its records in
// a list of their own with their own running payload. `visited` is the diff's
// local set: a page met twice is corruption.
Result<std::vector<DiffEntry>, StorageError> collect_subtree(SyncTree& tree, PageId page,
                                                             std::optional<PageDigest> digest,
                                                             PageIdSet& visited) {
  std::vector<DiffEntry> out;
  std::uint64_t payload = 0;
  std::vector<std::pair<PageId, std::optional<PageDigest>>> stack;
  stack.emplace_back(page, std::move(digest));
  while (!stack.empty()) {
    auto [id, known] = std::move(stack.back());
    stack.pop_back();
    // A digest is already known just for a start page handed over by diff_with_peer, which has put
    // that page in `visited` itself. Inserting it again here would look like a loop and be
    // reported as corruption.
    if (!known) {
      if (visited.size() >= kMaxTrackedPages) return std::unexpected(too_many_pages());
      if (!visited.insert(id).second) return std::unexpected(diff_corrupt());
      known = ORV_TRY(page_digest(tree, id));
    }
    ORV_CHECK(validate_digest(id, *known));
    if (known->page_type == static_cast<std::uint16_t>(PageType::Leaf)) {
      ORV_CHECK(append_diff_entries(out, ORV_TRY(leaf_entries(tree, id)), payload));
      continue;
    }
    // Pages still waiting on the stack count too, so the limit stops a wide tree before its
    // children are queued.
    if (visited.size() + stack.size() + known->children.size() > kMaxTrackedPages) {
      return std::unexpected(too_many_pages());
    }
    // Pushed last to first because the stack pops from the end: children A, B, C go on as C, B, A
    // and come off as A, B, C, which keeps the entries in key order.
    for (auto child = known->children.rbegin(); child != known->children.rend(); ++child) {
      stack.emplace_back(*child, std::nullopt);
    }
  }
  return out;
}

}  // namespace

// `payload` is the running byte total across calls that fill the same result. It and `result`
// change only after every entry has passed, so a refused batch leaves both as they were.
Result<void, StorageError> append_diff_entries(std::vector<DiffEntry>& result,
                                               std::vector<DiffEntry> entries,
                                               std::uint64_t& payload) {
  if (result.size() + entries.size() > kMaxSyncEntries) return std::unexpected(too_many_entries());
  std::uint64_t total = payload;
  for (const DiffEntry& entry : entries) {
    if (entry.value_type > 2) return std::unexpected(diff_corrupt());
    // An entry of value type 2 carries no value, so bytes in one mean a damaged record.
    if (entry.value_type == 2 && !entry.value.empty()) return std::unexpected(diff_corrupt());
    if (entry.key.size() > kMaxSyncKey) {
      return std::unexpected(StorageError::KeyTooLarge{entry.key.size(), kMaxSyncKey});
    }
    if (entry.value.size() > kMaxSyncValue) {
      return std::unexpected(StorageError::Sync{
          fmt::format("value is {} bytes, sync limit is {}; streaming sync is required",
                      entry.value.size(), kMaxSyncValue)});
    }
    const std::uint64_t cost = kDiffEntryOverhead + entry.key.size() + entry.value.size();
    // Compared by subtraction because total + cost could wrap around and slip under the limit.
    if (total > UINT64_MAX - cost) return std::unexpected(diff_corrupt());
    total += cost;
  }
  if (total > kMaxDiffPayload) return std::unexpected(too_many_bytes());
  payload = total;
  result.insert(result.end(), std::make_move_iterator(entries.begin()),
                std::make_move_iterator(entries.end()));
  return {};
}

// Takes every entry under `root` without consulting a peer. With no digest given, the walk itself
// records the root as visited.
Result<std::vector<DiffEntry>, StorageError> collect_tree_entries(SyncTree& tree, PageId root) {
  PageIdSet visited;
  return collect_subtree(tree, root, std::nullopt, visited);
}

// Returns local entries only; what the peer alone holds is not reported. Whole leaves are taken,
// so the result can include entries the peer already has.
Result<std::vector<DiffEntry>, StorageError> diff_with_peer(SyncTree& local,
                                                            SyncTransport& transport,
                                                            PageId remote_root,
                                                            const MerkleHash& remote_hash) {
  std::vector<DiffEntry> result;
  // Equal roots finish here without a single request to the peer.
  if (same_digest(local.root_hash(), remote_hash)) return result;
  std::uint64_t payload = 0;
  PageIdSet local_seen;
  PageIdSet remote_seen;
  std::deque<std::pair<PageId, PageId>> queue;
  queue.emplace_back(local.root_page(), remote_root);
  while (!queue.empty()) {
    const auto [l, r] = queue.front();
    queue.pop_front();
    // Each side has its own set because page ids are local to a database: page 5 here and page 5
    // there are unrelated.
    if (!local_seen.insert(l).second) return std::unexpected(diff_corrupt());
    if (!remote_seen.insert(r).second) return std::unexpected(peer_page_repeated(r));
    PageDigest mine = ORV_TRY(page_digest(local, l));
    const PageDigest theirs = ORV_TRY(remote_digest(transport, r));
    ORV_CHECK(validate_digest(l, mine));
    ORV_CHECK(validate_peer_digest(r, theirs));
    // Equal hashes settle everything below the pair, so neither subtree is read further. Absent
    // hashes never match, which sends the walk on down.
    if (same_digest(mine.hash, theirs.hash)) continue;
    const bool branches = mine.page_type == static_cast<std::uint16_t>(PageType::Branch) &&
                          theirs.page_type == static_cast<std::uint16_t>(PageType::Branch);
    const bool leaves = mine.page_type == static_cast<std::uint16_t>(PageType::Leaf) &&
                        theirs.page_type == static_cast<std::uint16_t>(PageType::Leaf);
    // Children are paired by position, not by key: [3, 5, 9] against [4, 5, 8] queues (3,4), (5,5)
    // and (9,8). Where key ranges do not line up, hashes differ and more entries are sent.
    if (branches && mine.children.size() == theirs.children.size()) {
      if (local_seen.size() + queue.size() + mine.children.size() > kMaxTrackedPages) {
        return std::unexpected(too_many_pages());
      }
      for (std::size_t i = 0; i < mine.children.size(); ++i) {
        queue.emplace_back(mine.children[i], theirs.children[i]);
      }
    } else if (leaves) {
      ORV_CHECK(append_diff_entries(result, ORV_TRY(leaf_entries(local, l)), payload));
    } else {
      // Shapes that cannot be paired, such as a leaf against a branch or 3 children against 4,
      // send the whole local subtree. `mine` goes along because `l` is already in local_seen. The
      // subtree is counted from zero while collected, then again against the running total.
      ORV_CHECK(append_diff_entries(
          result, ORV_TRY(collect_subtree(local, l, std::move(mine), local_seen)), payload));
    }
  }
  return result;
}

// Walks the peer's tree breadth-first, with one round trip for a branch and two for a leaf: its
// digest, then its entries.
Result<std::vector<DiffEntry>, StorageError> remote_tree_entries(SyncTransport& transport,
                                                                 PageId remote_root) {
  std::vector<DiffEntry> result;
  std::uint64_t payload = 0;
  PageIdSet seen;
  std::deque<PageId> queue{remote_root};
  while (!queue.empty()) {
    const PageId page = queue.front();
    queue.pop_front();
    if (!seen.insert(page).second) return std::unexpected(peer_page_repeated(page));
    const PageDigest digest = ORV_TRY(remote_digest(transport, page));
    ORV_CHECK(validate_peer_digest(page, digest));
    if (digest.page_type == static_cast<std::uint16_t>(PageType::Leaf)) {
      ORV_CHECK(append_diff_entries(result, ORV_TRY(remote_leaf(transport, page)), payload));
      continue;
    }
    // The number of children comes from the peer, so the limit is applied before they are queued,
    // keeping the memory used here bounded.
    if (seen.size() + queue.size() + digest.children.size() > kMaxTrackedPages) {
      return std::unexpected(too_many_pages());
    }
    queue.insert(queue.end(), digest.children.begin(), digest.children.end());
  }
  return result;
}

}  // namespace orvanta::sync
