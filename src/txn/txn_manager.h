// TxnManager: the transaction manager of one open database (transaction layer;
// calls the buffer, io, crypto and page layers).
//
// It owns the page I/O, the page cipher, the page cache and the last durable
// commit (`committed`), and it is the only place where read transactions and
// the single write transaction start. Read transactions are counted per
// snapshot so that deferred freeing never reuses a page a snapshot can still
// read. The writer flag is taken by compare-and-swap and never waited for:
// whoever finds it taken is refused with WriteTransactionActive.
//
// Lock rules: `state_lock_` and the page cache's lock are never held two at
// a time; no lock is held while a page is loaded.
// The manager outlives every transaction it hands out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "buffer/buffer_pool.h"
#include "buffer/byte_lock.h"
#include "buffer/free_chunk_list.h"
#include "buffer/page_map.h"
#include "buffer/shared_page.h"
#include "buffer/write_context.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "crypto/page_cipher.h"
#include "io/commit_slot.h"
#include "txn/ahead_page_loads.h"
#include "txn/collision_index.h"
#include "txn/committed_names.h"
#include "txn/digest_memo.h"
#include "txn/page_finish.h"
#include "txn/pending_free_scrub.h"
#include "txn/spill_writeback.h"
#include "txn/sync_mode.h"
#include "txn/table_descriptor.h"

namespace orvanta {

class Page;
class PageIo;
class ReadTxn;
class WriteTxn;
struct PendingFreeState;
struct PageAllocator;
struct IntegrityReport;

// A copy of the committed commit slot, with its named-table directory.
using DatabaseStats = CommitSlot;

// Descriptors already looked up in the committed named-table tree; replaced by
// a new, empty cache whenever a commit changes that tree.
struct TableCache {
  static constexpr std::size_t kMaxNames = 256;
  ByteLock lock;
  std::unordered_map<std::string, TableDescriptor> descriptors;
};

// Allocator state that one commit leaves for the next write transaction.
struct FreeCarry {
  std::optional<FreeChunkList> ready;  // reusable ids; none until the first write transaction reads them
};

// State that only the commit reads and replaces: the deferred-free list of the
// committed slot, so that the next commit need not read its chain again
// (empty after open, create and a failed commit), and how far secure delete
// has zeroed the slots of listed pages (zero at open; kept by a failed commit,
// which raised nothing).
struct CommitCarry {
  std::unique_ptr<PendingFreeState> pending_free;
  ScrubMarks scrub;
};

class TxnManager final : public CommittedPageSource {
 public:
  using Key = std::span<const std::uint8_t, 32>;

  static Result<std::unique_ptr<TxnManager>, StorageError> open(
      std::unique_ptr<PageIo> io, Key page_dek, Key page_mac_key, std::uint32_t mac_context,
      std::size_t cache_size, SyncMode sync_mode, bool key_file_requires_authenticated);

  // Writes the uncommitted header (below) over offset 0, page 0 and the first
  // commit (txn_id 1 in slot 0), then syncs.
  static Result<std::unique_ptr<TxnManager>, StorageError> create(
      std::unique_ptr<PageIo> io, Key page_dek, Key page_mac_key, std::uint32_t mac_context,
      std::uint64_t file_id, const std::array<std::uint8_t, 32>& key_check,
      std::size_t cache_size, SyncMode sync_mode);

  // The header of a file that no commit has used yet: selector 0, the
  // authenticated-slots flag, `file_id`, and two sealed empty slots (txn_id 0,
  // no pages, no entries) carrying `key_check`. No committed file ever has
  // both slots in this state, which lets a create that stopped before its
  // first commit be told apart from a database.
  static std::array<std::uint8_t, 512> uncommitted_header(
      std::uint64_t file_id, const std::array<std::uint8_t, 32>& key_check, Key page_mac_key);

  ~TxnManager() override;
  TxnManager(const TxnManager&) = delete;
  TxnManager& operator=(const TxnManager&) = delete;

  // A read transaction on the committed snapshot. Never fails.
  std::unique_ptr<ReadTxn> begin_read();
  // A finished read transaction kept for the next one: it stops counting as
  // a reader of its snapshot (deferred freeing no longer waits for it) and
  // keeps its table handles and branch pages. Null (the transaction dropped)
  // when it reads an overlay, holds more than kParkedPages pages or belongs
  // to another manager.
  static constexpr std::size_t kParkedPages = 64;
  std::unique_ptr<ReadTxn> park_read(std::unique_ptr<ReadTxn> txn);
  // `parked` counted again as a reader, when the committed snapshot is still
  // the one it read, which makes it the transaction begin_read would give
  // with its caches already filled; else null (`parked` dropped).
  std::unique_ptr<ReadTxn> resume_read(std::unique_ptr<ReadTxn> parked);
  // The write transaction; null when `expected_generation` is given and a
  // commit has changed the generation since.
  Result<std::unique_ptr<WriteTxn>, StorageError> begin_write(
      std::optional<std::uint64_t> expected_generation = std::nullopt);

  DatabaseStats stats() const;
  Result<bool, StorageError> reread_header_flags();
  Result<void, StorageError> verify_authenticated_slots();
  Result<std::vector<std::pair<std::string, TableDescriptor>>, StorageError> table_descriptors();

  // The integrity check of the database as it lies in the file, under the
  // writer flag (integrity_check.cpp): Interrupted when `token` is tripped,
  // WriteTransactionActive beside a writer, the header's read or parse error;
  // every other fault is an issue in the report.
  Result<IntegrityReport, StorageError> check_integrity(const CancelTokenRef& token = nullptr);

  // The committed version of page `id`, checked against the committed state;
  // a page not yet cached is loaded without being cached.
  Result<SharedPage, StorageError> load_committed_page(PageId id) override;
  // Several committed pages loaded side by side on the pool (each as
  // load_committed_page loads it); a failed one stays null.
  void load_committed_pages(std::span<const PageId> ids, std::span<SharedPage> out) override;
  // Loads as load_committed_page does, on pool threads (AheadPageLoads).
  void start_loading_ahead(std::span<const PageId> ids) override;
  void take_loaded_ahead(std::vector<PageId>& ids, std::vector<SharedPage>& out) override;
  // A page the running write transaction moved out to the file, read back
  // (MAC, checksum, layout, stored id, transaction id at most `max_txn`).
  Result<SharedPage, StorageError> load_spilled_page(PageId id, std::uint64_t max_txn) override;
  void load_spilled_pages(std::span<const PageId> ids, std::uint64_t max_txn, std::span<SharedPage> out) override;
  // Pages a write transaction keeps in memory before it moves changed leaf
  // and overflow pages out to the file (and drops unchanged ones); 0: never.
  std::size_t write_page_limit() const noexcept { return write_page_limit_.load(); }
  void set_write_page_limit(std::size_t pages) noexcept { write_page_limit_.store(pages); }
  // 64 MiB of bodies. The ids and digests of the pages moved out add 36
  // bytes a page. A load in key order reuses the bodies of pages moved out
  // at once and keeps few; random inserts into secondary indexes touch
  // every leaf of each index, and each miss seals a page out and opens one
  // back: at 16 MiB a load into a table with two scrambled indexes grew
  // with the square of its rows from 100,000 rows on, at 64 MiB it stays
  // near linear to about a million (bench/indexed_load_bench.py).
  static constexpr std::size_t kDefaultWritePageLimit = 8192;
  // Spills and commits of at least this many pages compute their leaf
  // digests, checksums and seals on several threads (txn/page_finish.h);
  // SIZE_MAX: always on the calling thread. The stored bytes are the same
  // either way, ivs aside.
  std::size_t parallel_finish_pages() const noexcept { return parallel_finish_pages_.load(); }
  void set_parallel_finish_pages(std::size_t pages) noexcept { parallel_finish_pages_.store(pages); }
  static constexpr std::size_t kDefaultParallelFinishPages = 32;

  // A page fetched through the page cache for a snapshot with high-water mark
  // `hwm` and transaction id `txn`: id below hwm (PageOutOfBounds), stored id
  // and transaction id consistent with the snapshot (DatabaseCorrupted).
  // A miss reads the slot as `pattern` asks.
  Result<SharedPage, StorageError> fetch_snapshot_page(
      PageId id, std::uint32_t hwm, std::uint64_t txn,
      ReadPattern pattern = ReadPattern::repeated);

  // A fresh transaction id, or none when the id space is used up.
  std::optional<std::uint64_t> take_txn_id() noexcept;

  // The writer flag for a whole-database operation (integrity check,
  // compaction, backup): one compare-and-swap from free to taken, never a
  // wait; WriteTransactionActive when a write transaction or another such
  // operation holds it. These operations only read the file, so an unknown
  // durability after a failed final sync does not refuse them. Every success
  // is paired with one release_writer_flag().
  Result<void, StorageError> take_writer_flag();
  void release_writer_flag() noexcept { writer_active_.store(0); }

  // Accessors used by the other transaction operations.
  PageIo& page_io() noexcept { return *page_io_; }
  const PageCipher& cipher() const noexcept { return cipher_; }
  BufferPool& buffer_pool() noexcept { return buffer_pool_; }
  // Writer only (under the writer flag).
  DigestMemo& digest_memo() noexcept { return digest_memo_; }
  NamedTableCollisionIndex& collision_index() noexcept { return collision_index_; }
  CommittedNameHashes& committed_names() noexcept { return committed_names_; }
  std::uint64_t manager_id() const noexcept { return manager_id_; }
  std::uint64_t generation() const noexcept { return generation_.load(); }
  SyncMode sync_mode() const noexcept { return sync_mode_; }
  bool secure_delete() const noexcept { return secure_delete_.load() != 0; }
  void set_secure_delete(bool on) noexcept { secure_delete_.store(on ? 1 : 0); }
  bool authenticated_slots_required() const noexcept {
    return authenticated_slots_required_.load() != 0;
  }
  std::uint64_t file_len() const;
  std::shared_ptr<const CommitSlot> committed() const;
  std::atomic<std::uint64_t>& entries_scanned() noexcept { return entries_scanned_; }
  // Number of live read transactions on the snapshot `txn_id`.
  std::uint64_t reader_count(std::uint64_t txn_id) const;

 private:
  // Tells the page I/O that the slots of `ids` are read next, as ranges of
  // nearby slots.
  void announce_reads(std::span<const PageId> ids);
  // Tells the page I/O that the slots of `ids` are written next, as ranges
  // of adjacent slots, ahead of their digests and sealing.
  void announce_writes(std::span<const PageId> ids);
  // The first write transaction after open: the reusable ids of `slot`'s
  // deferred-free list (read from the file) become the ready list, kept for
  // the transactions after it as a commit would have left them.
  void load_ready_after_open(const CommitSlot& slot, PageAllocator& allocator);
  friend class ReadTxn;
  friend class WriteTxn;

  TxnManager(std::unique_ptr<PageIo> io, Key page_dek, Key page_mac_key,
             std::uint32_t mac_context, std::size_t cache_size, SyncMode sync_mode,
             CommitSlot committed, std::size_t active_slot, std::uint64_t file_len);

  void release_reader(std::uint64_t txn_id) noexcept;

  // The commit protocol for `txn` (txn_manager_commit.cpp): pages, digests,
  // deferred frees, slot, selector, syncs, and the new committed state. On
  // success it has released the writer flag; on failure it has not.
  Result<std::uint64_t, StorageError> commit(WriteTxn& txn, PageId named_table_root,
                                             const std::unordered_set<std::uint32_t>& written);
  // Finishes `bodies` (of pages `ids`): `prepare` (txn/page_finish.h), then
  // the checksum; encrypts them into a pooled buffer (txn/seal_buffer.h) and
  // writes them in order, 64 per page I/O call.
  Result<void, StorageError> write_pages(std::span<const PageId> ids,
                                         std::span<Page* const> bodies,
                                         const PagePrepare& prepare = {});
  // Whether `pages` pages are finished on several threads.
  bool finish_in_parallel(std::size_t pages) const;
  // Hands the committed pages `ids` of `ctx` to a page I/O that seals them
  // when first read (defers_sealing()).
  Result<void, StorageError> write_pages_unsealed(const WriteContext& ctx,
                                                  std::span<const PageId> ids);
  // Brings `txn`'s page map down to `target` pages: unchanged pages are
  // dropped, then changed leaf and overflow pages, lowest id first, get their
  // digest and checksum and are written to their own ids (write_spill.cpp).
  Result<void, StorageError> spill(WriteTxn& txn, std::size_t target);
  // Moves out the overflow pages of stored values written since the last
  // move-out that the transaction still holds unshared.
  Result<void, StorageError> spill_value_chains(WriteTxn& txn);
  // Finishes the changed leaf and overflow pages `changed` (ascending ids),
  // writes them at their ids and drops them from the page map.
  Result<void, StorageError> move_out(WriteTxn& txn, std::span<const PageId> changed);
  // The digest of a page the commit does not hold: moved out by `ctx`'s
  // transaction, else as committed (memo, page cache or the file).
  Result<MerkleHash, StorageError> unheld_digest(WriteContext& ctx, PageId id);
  // Whether the digests of this commit are computed (else stored as zero).
  bool digests_maintained(const CommitSlot& base) const noexcept;
  // Writes the new slot into position `target` and flips the selector, with
  // the syncs of the sync mode.
  Result<void, StorageError> write_slot(const CommitSlot& slot, std::size_t target,
                                        std::uint8_t in_progress);

  PageCipher cipher_;  // page_dek, page_mac_key and the pre-keyed MAC state
  std::unique_ptr<PageIo> page_io_;
  SpillWriteback spill_writeback_;  // after page_io_: its task ends before the I/O goes
  std::uint64_t manager_id_;
  BufferPool buffer_pool_;
  DigestMemo digest_memo_;  // writer only
  std::atomic<std::int64_t> next_txn_id_;  // negative: id space used up
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> entries_scanned_{0};
  NamedTableCollisionIndex collision_index_;
  CommittedNameHashes committed_names_;

  mutable ByteLock state_lock_;  // guards the fields down to spare_dirty_map_
  std::shared_ptr<const CommitSlot> committed_;
  std::shared_ptr<TableCache> table_cache_;
  std::size_t active_slot_;
  std::uint64_t file_len_;
  std::map<std::uint64_t, std::uint64_t> readers_;  // snapshot txn id -> live readers
  FreeCarry free_carry_;
  CommitCarry commit_carry_;
  std::optional<PageMap> spare_dirty_map_;

  std::atomic<std::uint8_t> writer_active_{0};
  std::atomic<std::uint8_t> durability_unknown_{0};
  std::atomic<std::uint8_t> authenticated_slots_required_{0};
  std::atomic<std::uint8_t> secure_delete_{0};
  std::atomic<std::size_t> write_page_limit_{kDefaultWritePageLimit};
  std::atomic<std::size_t> parallel_finish_pages_{kDefaultParallelFinishPages};
  SyncMode sync_mode_;
  // Last: its loads read the cache, the committed state and the page I/O,
  // and end before any of them goes.
  AheadPageLoads ahead_loads_;
};

}  // namespace orvanta
