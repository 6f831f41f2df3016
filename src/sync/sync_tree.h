// What one side of an all-table sync offers: its named tables, listed from one
// read snapshot, each with the SyncTree through which its pages are described
// to the peer (page_digest.h), and the checks of a list the peer advertised.
//
// Reserved tables (names of two or more bytes beginning with "__": the
// engine's index trees, vector segments and TEMP tables) never take part, so a
// database holding one cannot run an all-table sync.
//
// Layer: sync.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "page/page.h"
#include "sync/sync_message.h"
#include "txn/verified_tree_walk.h"

namespace orvanta {
class ReadTxn;
class TxnManager;
}  // namespace orvanta

namespace orvanta::sync {

// One table of one side, over the read snapshot its whole list shares (and
// releases with the last of its trees). Pages are described only once reached
// from the root: the root's digest at once, a branch's children after the
// branch's digest, a leaf's entries after the leaf's digest (the root leaf at
// once). The lock guards only the two page sets and is never held across a
// page read.
class SyncTree {
 public:
  SyncTree(std::shared_ptr<ReadTxn> snapshot, PageId root_page, const MerkleHash& root_hash,
           bool has_digests);

  PageId root_page() const noexcept { return root_page_; }
  const MerkleHash& root_hash() const noexcept { return root_hash_; }
  // Whether pages carry stored digests; without them every hash is zero.
  bool has_digests() const noexcept { return has_digests_; }
  ReadTxn& snapshot() const noexcept { return *snapshot_; }

  bool may_digest(PageId page) const;
  bool may_list(PageId page) const;
  void allow_digests(std::span<const PageId> pages);
  void allow_entries(PageId leaf);

 private:
  std::shared_ptr<ReadTxn> snapshot_;
  PageId root_page_;
  MerkleHash root_hash_;
  bool has_digests_;
  mutable std::mutex lock_;
  PageIdSet digest_pages_;  // under lock_
  PageIdSet entry_leaves_;  // under lock_
};

struct LocalTable {
  std::string name;  // bytes, as stored
  std::unique_ptr<SyncTree> tree;
};

// The tables of one snapshot, in the order the named-table tree yields them
// (no defined order: users sort by name), and that snapshot's commit generation.
struct LocalTableList {
  std::uint64_t generation = 0;
  std::vector<LocalTable> tables;
};

// A name of at least two bytes beginning with "__".
bool is_reserved_table_name(std::string_view name) noexcept;

// The prefix of a TEMP table's internal name ("__temp_<session id>_<name>"):
// its "_schema" row is keyed by that name.
inline constexpr std::string_view kSessionTablePrefix = "__temp_";

// A tree of a TEMP table (its rows, an index, an ANN segment): it belongs to
// the session that made it, and a sync neither lists nor sends it.
bool is_session_table_tree(std::string_view name) noexcept;

// "all-table sync does not support reserved table '<name>'" (invalid UTF-8
// shown as U+FFFD).
std::string reserved_table_text(std::string_view name);

// "_schema", "_views", "_triggers" or "_matviews": the SQL layer's catalog
// trees, whose keys name tables, views, materialized views and triggers.
bool is_catalog_tree_name(std::string_view name) noexcept;

// For a key of a catalog tree ("_schema", "_views", "_triggers",
// "_matviews"), the name of a table, view or trigger: the refusal text when
// the SQL layer would not create an object of that name (empty, or reserved
// as common/reserved_names.h says), else none.
std::optional<std::string> reserved_definition_text(std::span<const std::uint8_t> name);

// Lists the named tables of the latest committed snapshot.
Result<LocalTableList, StorageError> list_sync_tables(TxnManager& manager);
// The same over a snapshot the caller began (with its cancel token attached).
Result<LocalTableList, StorageError> list_sync_tables(std::unique_ptr<ReadTxn> snapshot);

// Success, or the text of the first violation of an advertised list, in
// list order (a message for the peer, not an error value).
Result<void, std::string> validate_table_list(std::span<const TableInfo> tables);

// The first table of the list, in list order, whose name is reserved.
const LocalTable* find_reserved_table(const LocalTableList& list) noexcept;

}  // namespace orvanta::sync
