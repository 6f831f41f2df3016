// The initiator's side of one table's comparison: its own tree walked beside
// the responder's, one page digest asked for at a time, level by level, every
// pair of subtrees with equal digests skipped. The result is local records
// only (values and tombstones); keys only the responder holds are never
// touched, and the responder's records are never asked for. Apart from the
// diff, the responder's records of a small tree can be read whole (the
// table definitions, compared before a run changes anything).
//
// Layer: sync.
#pragma once

#include <cstdint>
#include <vector>

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "page/page.h"
#include "sync/sync_message.h"
#include "sync/sync_transport.h"
#include "sync/sync_tree.h"

namespace orvanta::sync {

// Running payload of a diff: 27 + key + value per entry, so that the largest
// entry (a 2048-byte key, a value of kMaxSyncValue) fits exactly and, with the
// patch header, the patch stays within kMaxPatchBytes.
inline constexpr std::uint64_t kDiffEntryOverhead = 27;
inline constexpr std::uint64_t kMaxDiffPayload = 67'108'841;
// Local pages one diff tracks (taken plus waiting).
inline constexpr std::uint64_t kMaxTrackedPages = 1'000'000;

// The local records that differ from the responder's tree at `remote_root`.
// Sends DigestRequest messages and receives the answers, nothing else; a
// transport failure or an unexpected answer is StorageError::Io.
Result<std::vector<DiffEntry>, StorageError> diff_with_peer(SyncTree& local,
                                                            SyncTransport& transport,
                                                            PageId remote_root,
                                                            const MerkleHash& remote_hash);

// Every record of the responder's tree at `remote_root`, in key order: its
// pages' digests level by level, then each leaf's records (DigestRequest and
// EntriesRequest messages). Failures as for diff_with_peer.
Result<std::vector<DiffEntry>, StorageError> remote_tree_entries(SyncTransport& transport,
                                                                 PageId remote_root);

// Every record of the tree at `root`, in key order; no message.
Result<std::vector<DiffEntry>, StorageError> collect_tree_entries(SyncTree& tree, PageId root);

// Appends `entries` to `result` within the entry and payload limits; on a
// failure `result` and `payload` are unchanged.
Result<void, StorageError> append_diff_entries(std::vector<DiffEntry>& result,
                                               std::vector<DiffEntry> entries,
                                               std::uint64_t& payload);

}  // namespace orvanta::sync
