// ReadTxn: a read transaction bound to one committed snapshot (transaction
// layer). Everything it reads is the tree state of that commit, whatever
// commits follow, because the manager counts it as a reader of its snapshot
// until it is dropped, and deferred freeing never reuses a page such a
// snapshot can reach. It needs no commit or rollback.
//
// Every page it fetches is checked against the snapshot: an id below the
// snapshot's high-water mark (PageOutOfBounds), the stored page id equal to
// the one asked for and a transaction id not above the snapshot's
// (DatabaseCorrupted). Its caches (`pages`, `tables`) only grow; a thread
// needs exclusive use of the transaction to call its operations, while the
// snapshot, the table cache and the buffer pool are safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffer/page_map.h"
#include "buffer/shared_page.h"
#include "common/cancel_token.h"
#include "common/page_id.h"
#include "common/read_budget.h"
#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"
#include "txn/scan_counter.h"

namespace orvanta {

class Page;
class TxnManager;
struct CommitSlot;
struct TableCache;

// A named table as a read transaction resolved it.
struct TableHandle {
  std::uint64_t entry_count = 0;
  PageId root = 0;
  std::uint16_t depth = 0;
  std::uint16_t reserved = 0;  // the descriptor's bytes 14..16, carried as read
};

// Uncommitted state of a write transaction that a caller reads through a read
// transaction: its table handles by name and its named-table tree root. The
// handles are not checked against the directory.
struct ReadOverlay {
  std::unordered_map<std::string, TableHandle> tables;
  PageId named_table_root = 0xFFFFFFFF;
};

class ReadTxn {
 public:
  using Bytes = std::span<const std::uint8_t>;
  template <class T>
  using StorageResult = Result<T, StorageError>;

  ~ReadTxn();
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  TxnManager& manager() const noexcept { return manager_; }
  const CommitSlot& snapshot() const noexcept { return *snapshot_; }
  std::uint64_t generation() const noexcept { return generation_; }
  const std::shared_ptr<TableCache>& table_cache() const noexcept { return table_cache_; }
  std::uint64_t snapshot_txn_id() const noexcept;
  std::uint32_t high_water_mark() const noexcept;

  CancelTokenRef cancel_token;         // attached by the database core
  ReadBudgetRef read_budget;           // attached by bounded queries
  std::optional<ReadOverlay> overlay;  // attached by readers of uncommitted state

  // Registers a counter for this transaction's manager, also reachable by
  // scans of this transaction on other threads.
  std::pair<ScanCounterRef, std::uint64_t> register_scan_counter();
  // The counters a scan of this transaction credits: this thread's for the
  // manager, then those registered through the transaction, each once.
  std::vector<ScanCounterRef> scan_counters() const;

  // ---- pages ----
  // The page from `pages`, else a checked fetch through the page cache that
  // stays in `pages`.
  StorageResult<SharedPage> page_cached(PageId id);
  // A checked fetch through the page cache (not kept in `pages`).
  StorageResult<SharedPage> fetch_checked(PageId id);
  // fetch_checked for a walk over many pages, each read about once: a miss
  // leaves a mapped file's mapping alone (ReadPattern::scan).
  StorageResult<SharedPage> fetch_for_scan(PageId id);
  // The page read straight from the file, MAC, checksum, snapshot and layout
  // checked, bypassing the page cache (for page-by-page comparison).
  StorageResult<SharedPage> read_verified_page(PageId id);
  const PageMap& pages() const noexcept { return pages_; }

  // ---- tables and values ----
  StorageResult<TableHandle> open_table(std::string_view name);
  // (root, transaction id stored in the root page), none when absent.
  StorageResult<std::optional<std::pair<PageId, std::uint64_t>>> find_table(
      std::string_view name);
  StorageResult<std::optional<SecretBuffer>> table_get(std::string_view name, Bytes key);
  // The live value of `key` in the tree at `root`; absent and tombstone: none.
  StorageResult<std::optional<SecretBuffer>> get(PageId root, Bytes key);
  // The leaf of the tree at `root` whose key range holds `key`, and where
  // `key` is or would go in it. Branches met on the way stay in `pages` (few,
  // and every lookup passes them); a leaf not already there is held by the
  // caller only.
  struct KeyPosition {
    SharedPage leaf;
    std::size_t index = 0;  // the first cell whose key is not below `key`
    bool found = false;     // that cell holds `key`
  };
  StorageResult<KeyPosition> key_leaf(PageId root, Bytes key);
  // The same, keeping nothing in `pages`: several threads may look keys up
  // at once while nothing else uses the transaction.
  StorageResult<KeyPosition> key_leaf_unkept(PageId root, Bytes key);
  StorageResult<SecretBuffer> read_overflow(PageId first_page, std::uint32_t length);
  // The leaves of a named table from left to right; they stay in `pages`.
  StorageResult<std::vector<SharedPage>> leaf_pages(std::string_view name);

 private:
  StorageResult<KeyPosition> find_key_leaf(PageId root, Bytes key, bool keep);
  friend class TxnManager;
  ReadTxn(std::vector<ScanCounterWeak> counters, TxnManager& manager,
          std::shared_ptr<const CommitSlot> snapshot, std::shared_ptr<TableCache> table_cache,
          std::uint64_t generation);

  StorageResult<void> check_cancel() const;
  // The page from `pages`, else a checked fetch that is not kept.
  StorageResult<SharedPage> descent_page(PageId id);
  StorageResult<TableHandle> resolve_table(std::string_view name);
  StorageResult<TableHandle> describe_table(std::string_view name);
  StorageResult<SecretBuffer> read_overflow_overlay(PageId first_page, std::uint32_t length);

  std::vector<ScanCounterWeak> scan_counters_;
  TxnManager& manager_;
  std::shared_ptr<const CommitSlot> snapshot_;
  // Copies of the snapshot's id and high-water mark, which every lookup
  // checks pages against: the snapshot shares its cache line with the
  // reference count that every other reader's begin and end changes.
  std::uint64_t snapshot_txn_id_;
  std::uint32_t high_water_mark_;
  std::shared_ptr<TableCache> table_cache_;
  PageMap pages_;
  std::unordered_map<std::string, TableHandle> tables_;
  std::uint64_t generation_;
  bool counted_ = true;  // counted as a reader of its snapshot (not parked)
};

}  // namespace orvanta
