// TxnManager: transactions, statistics, header policy and the table listing.
#include "txn/txn_manager.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "common/internal_error.h"
#include "common/pool_handoff.h"
#include "io/file_header.h"
#include "io/page_io.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "txn/committed_tree_walk.h"
#include "txn/pending_free.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

std::atomic<std::uint64_t> g_next_manager_id{1};

std::uint64_t take_manager_id() {
  std::uint64_t id = g_next_manager_id.load();
  for (;;) {
    if (id == std::numeric_limits<std::uint64_t>::max()) {
      unreachable("transaction-manager id space exhausted");
    }
    // A failed exchange reloads `id`, so the exhaustion test above runs again on the fresh value
    // before the next try.
    if (g_next_manager_id.compare_exchange_weak(id, id + 1)) return id;
  }
}

// Runs `load(i)` for i in 0 .. count, side by side on the pool when it has
// threads. Each page load takes the state lock and a cache shard's lock on
// its own, and the page I/O reads a slot per thread: loads may run side by
// side while the writer waits for them.
template <class Load>
void load_side_by_side(std::size_t count, Load&& load) {
  // With one item or one thread the loads run in index order on the caller.
  if (count < 2 || tbb::this_task_arena::max_concurrency() < 2) {
    for (std::size_t i = 0; i < count; ++i) load(i);
    return;
  }
  PoolHandoff handoff;
  // Grain size 1 lets each load become a task of its own. parallel_for returns only when all of
  // them have ended, so capturing `load` by reference holds.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), handoff.hand([&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) load(i);
  }));
  handoff.joined();
}

}  // namespace

// Members are initialised in the order the class declares them: next_txn_id_ reads `committed`
// before committed_ moves from it, so their declarations must keep that order.
TxnManager::TxnManager(std::unique_ptr<PageIo> io, Key page_dek, Key page_mac_key,
                       std::uint32_t mac_context, std::size_t cache_size, SyncMode sync_mode,
                       CommitSlot committed, std::size_t active_slot, std::uint64_t file_len)
    : cipher_(page_dek, page_mac_key, mac_context),
      page_io_(std::move(io)),
      manager_id_(take_manager_id()),
      buffer_pool_(cache_size),
      next_txn_id_(static_cast<std::int64_t>(committed.txn_id) + 1),
      committed_(std::make_shared<const CommitSlot>(std::move(committed))),
      table_cache_(std::make_shared<TableCache>()),
      active_slot_(active_slot),
      file_len_(file_len),
      sync_mode_(sync_mode) {}

// Defined here because PageIo and PendingFreeState are only forward-declared in the header, and
// their unique_ptr members need the complete types to delete them.
TxnManager::~TxnManager() = default;

// Gives out each id once without a lock. If two threads both read 9, one gets 9; the other's
// exchange fails, reloads 10 and tries again with that.
std::optional<std::uint64_t> TxnManager::take_txn_id() noexcept {
  std::int64_t id = next_txn_id_.load();
  while (id >= 0) {
    // Past the largest signed id the counter turns negative: the space is used up.
    const std::int64_t next =
        id == std::numeric_limits<std::int64_t>::max() ? std::int64_t{-1} : id + 1;
    if (next_txn_id_.compare_exchange_weak(id, next)) return static_cast<std::uint64_t>(id);
  }
  return std::nullopt;
}

std::unique_ptr<ReadTxn> TxnManager::begin_read() {
  std::vector<ScanCounterWeak> counters;
  for (const ScanCounterRef& c : thread_scan_counters(*this)) counters.emplace_back(c);
  // The count is raised and the snapshot copied in one hold, so the committed slot cannot be
  // replaced between the two and leave a reader counted under the wrong id.
  std::lock_guard hold(state_lock_);
  ++readers_[committed_->txn_id];
  return std::unique_ptr<ReadTxn>(
      new ReadTxn(std::move(counters), *this, committed_, table_cache_, generation_.load()));
}

std::unique_ptr<ReadTxn> TxnManager::park_read(std::unique_ptr<ReadTxn> txn) {
  // The parameter owns the transaction, so returning null here also destroys it.
  if (!txn || &txn->manager_ != this || txn->overlay || txn->pages_.size() > kParkedPages) return nullptr;
  if (txn->counted_) release_reader(txn->snapshot_txn_id_);
  // Records that the count has been given back: parking it again releases nothing, and resume_read
  // accepts only a transaction in this state.
  txn->counted_ = false;
  txn->cancel_token = {};
  txn->read_budget = {};
  txn->scan_counters_.clear();
  return txn;
}

std::unique_ptr<ReadTxn> TxnManager::resume_read(std::unique_ptr<ReadTxn> parked) {
  if (!parked || &parked->manager_ != this || parked->counted_) return nullptr;
  std::vector<ScanCounterWeak> counters;
  for (const ScanCounterRef& c : thread_scan_counters(*this)) counters.emplace_back(c);
  {
    std::lock_guard hold(state_lock_);
    // Compares pointers, not contents. The parked transaction still holds its own references, so a
    // newer slot or cache cannot sit at the same address and pass for the old one.
    if (committed_ == parked->snapshot_ && table_cache_ == parked->table_cache_ &&
        generation_.load() == parked->generation_) {
      ++readers_[committed_->txn_id];
      parked->counted_ = true;
    }
  }
  if (!parked->counted_) return nullptr;  // dropped outside the lock
  parked->scan_counters_ = std::move(counters);
  return parked;
}

// An unknown id is ignored. If two readers of id 5 end after commit 6, the second release erases
// entry 5; while 5 is still the committed id, its entry stays at zero.
void TxnManager::release_reader(std::uint64_t txn_id) noexcept {
  std::lock_guard hold(state_lock_);
  auto it = readers_.find(txn_id);
  if (it == readers_.end()) return;
  // The committed snapshot's entry stays at zero: its next reader would only
  // put it back. The commit that replaces the snapshot removes it.
  if (--it->second == 0 && txn_id != committed_->txn_id) readers_.erase(it);
}

std::uint64_t TxnManager::reader_count(std::uint64_t txn_id) const {
  std::lock_guard hold(state_lock_);
  auto it = readers_.find(txn_id);
  // A missing entry and one kept at zero both mean no readers.
  return it == readers_.end() ? 0 : it->second;
}

Result<void, StorageError> TxnManager::take_writer_flag() {
  std::uint8_t free = 0;
  // The strong form matters because there is no retry: the weak one may fail spuriously and report
  // a writer that does not exist.
  if (!writer_active_.compare_exchange_strong(free, 1)) {
    return std::unexpected(StorageError::WriteTransactionActive{});
  }
  return {};
}

void TxnManager::load_ready_after_open(const CommitSlot& slot, PageAllocator& allocator) {
  // Nothing is stored in the carry on this path, so the next begin_write comes through here again,
  // at no cost in page reads.
  if (slot.pending_free_head == kInvalidPageId) return;
  // A chain that cannot be read leaves the ready list empty: the commit reads
  // the chain again and reports what it meets.
  auto list = load_pending_free(slot, [&](PageId id) -> Result<SharedPage, StorageError> {
    return buffer_pool_.fetch(*page_io_, id, cipher_);
  });
  if (!list) return;
  FreeChunkList ready = reusable_after_load(*list);
  std::lock_guard hold(state_lock_);
  // Only for the slot still committed (the writer flag is held, so no commit
  // ran since the snapshot was taken).
  if (committed_.get() != &slot || free_carry_.ready) return;
  // Copied into the carry before the move below, so that later write transactions find the list
  // there and skip the chain read.
  free_carry_.ready = ready;
  allocator.ready = std::move(ready);
  if (!commit_carry_.pending_free) commit_carry_.pending_free = std::make_unique<PendingFreeState>(std::move(*list));
}

// From the moment the flag is taken, each early return must release it, because no WriteTxn exists
// yet to answer for it. Forgetting one would refuse all later writers.
Result<std::unique_ptr<WriteTxn>, StorageError> TxnManager::begin_write(
    std::optional<std::uint64_t> expected_generation) {
  ORV_CHECK(take_writer_flag());
  if (durability_unknown_.load() != 0) {
    release_writer_flag();
    return std::unexpected(StorageError::ReopenRequired{});
  }
  // Compared under the writer flag, so no commit can change the generation afterwards, and before
  // an id is drawn, so a stale caller uses none up. With 4 expected and 5 current the result is a
  // success holding null, which callers must tell apart from an error.
  if (expected_generation && *expected_generation != generation_.load()) {
    release_writer_flag();
    return std::unique_ptr<WriteTxn>();
  }
  const std::optional<std::uint64_t> txn_id = take_txn_id();
  if (!txn_id) {
    release_writer_flag();
    return std::unexpected(StorageError::TxnIdExhausted{});
  }
  std::shared_ptr<const CommitSlot> snapshot;
  PageAllocator allocator;
  std::optional<PageMap> spare;
  bool ready_known = false;
  {
    std::lock_guard hold(state_lock_);
    snapshot = committed_;
    ready_known = free_carry_.ready.has_value();
    if (ready_known) allocator.ready = *free_carry_.ready;
    spare = std::move(spare_dirty_map_);
    // A moved-from optional still counts as holding a value; without the reset the next write
    // transaction would pick up the emptied map as a spare.
    spare_dirty_map_.reset();
  }
  allocator.high_water_mark = snapshot->high_water_mark;
  // Called after the lock is let go: it reads pages and takes state_lock_ itself.
  if (!ready_known) load_ready_after_open(*snapshot, allocator);
  PageMap pages;
  if (spare) {
    spare->clear();
    pages = std::move(*spare);
  }
  return std::unique_ptr<WriteTxn>(
      new WriteTxn(*this, std::move(snapshot), std::move(allocator), std::move(pages), *txn_id));
}

DatabaseStats TxnManager::stats() const {
  std::lock_guard hold(state_lock_);
  return *committed_;
}

std::shared_ptr<const CommitSlot> TxnManager::committed() const {
  std::lock_guard hold(state_lock_);
  // Only the pointer needs the lock. The slot is const and shared, so a caller can go on reading
  // it after a commit has put another in its place.
  return committed_;
}

std::uint64_t TxnManager::file_len() const {
  std::lock_guard hold(state_lock_);
  return file_len_;
}

Result<bool, StorageError> TxnManager::reread_header_flags() {
  const bool required =
      ORV_TRY(FileHeader::require_authenticated(*page_io_, cipher_.page_mac_key()));
  // The flag is only ever raised here: a false answer leaves an earlier demand in force.
  if (required) authenticated_slots_required_.store(1);
  return required;
}

Result<void, StorageError> TxnManager::verify_authenticated_slots() {
  // Both slots are read from the file and must pass, the inactive one too; the flag is raised only
  // after the second has passed. A read error is returned as it is, a failed check as
  // DatabaseCorrupted.
  for (std::size_t index = 0; index < 2; ++index) {
    std::array<std::uint8_t, CommitSlot::kSize> bytes{};
    ORV_CHECK(page_io_->read_at(FileHeader::slot_offset(index), bytes));
    const CommitSlot slot = CommitSlot::decode(bytes);
    const bool passes = slot.format == SlotFormat::Authenticated &&
                        slot.merkle_scheme != MerkleScheme::Unrecognised &&
                        slot.verify_checksum() && slot.verify_mac(cipher_.page_mac_key());
    if (!passes) return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  authenticated_slots_required_.store(1);
  return {};
}

Result<std::vector<std::pair<std::string, TableDescriptor>>, StorageError>
TxnManager::table_descriptors() {
  std::unique_lock<ByteLock> index_hold;
  NamedTableCollisionIndex::Builder builder;
  const bool build_index = !collision_index_.built();
  if (build_index) index_hold = std::unique_lock<ByteLock>(collision_index_.lock());
  // Held for the whole walk: being counted as a reader keeps deferred freeing from reusing the
  // snapshot's pages meanwhile.
  const std::unique_ptr<ReadTxn> reader = begin_read();
  const CommitSlot& snapshot = reader->snapshot();
  std::vector<std::pair<std::string, TableDescriptor>> out;
  if (snapshot.named_table_root == CommitSlot::kNoPage) return out;
  ORV_CHECK(walk_committed_leaves(
      *this, snapshot, snapshot.named_table_root, nullptr,
      [&](const Page& leaf) -> Result<void, StorageError> {
        for (std::size_t i = 0; i < leaf.cell_count(); ++i) {
          const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, i);
          // Skipped before the decode check, which would otherwise take a dropped table's entry
          // for corruption.
          if (cell.value_type == ValueType::Tombstone) continue;
          std::optional<TableDescriptor> d = TableDescriptor::decode(cell.value);
          if (cell.value_type != ValueType::Inline || !d) {
            return std::unexpected(StorageError::DatabaseCorrupted{});
          }
          std::string name(reinterpret_cast<const char*>(cell.key.data()), cell.key.size());
          // Must come before the next statement, which moves `name` away.
          builder.add(name);
          out.emplace_back(std::move(name), *d);
        }
        return {};
      }));
  // Tested again because another thread may have installed the index while this one waited for its
  // lock. A failed walk returns earlier, so a partial set of names is never installed.
  if (build_index && !collision_index_.built()) collision_index_.install(builder.finish());
  return out;
}

Result<SharedPage, StorageError> TxnManager::fetch_snapshot_page(PageId id, std::uint32_t hwm,
                                                                 std::uint64_t txn,
                                                                 ReadPattern pattern) {
  // The mark is exclusive: with hwm 10, page 9 is fetched and page 10 is refused without any read.
  if (id >= hwm) return std::unexpected(StorageError::PageOutOfBounds{id});
  SharedPage page = ORV_TRY(buffer_pool_.fetch(*page_io_, id, cipher_, pattern));
  // A differing stored id means the slot holds some other page; a higher transaction id means the
  // page was written after this snapshot.
  if (page->page_id() != id || page->txn_id() > txn) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  return page;
}

Result<SharedPage, StorageError> TxnManager::load_committed_page(PageId id) {
  std::uint32_t hwm = 0;
  std::uint64_t txn = 0;
  {
    // Both limits are copied in one hold so that they belong to the same commit, and the lock is
    // dropped before the cache or the file is touched.
    std::lock_guard hold(state_lock_);
    hwm = committed_->high_water_mark;
    txn = committed_->txn_id;
  }
  if (id >= hwm) return std::unexpected(StorageError::PageOutOfBounds{id});
  SharedPage cached = buffer_pool_.cached(id);
  if (cached) {
    if (cached->page_id() != id || cached->txn_id() > txn) {
      return std::unexpected(StorageError::DatabaseCorrupted{});
    }
    return cached;
  }
  SharedPage loaded = ORV_TRY(BufferPool::load_page(*page_io_, id, cipher_));
  if (loaded->txn_id() > txn) return std::unexpected(StorageError::DatabaseCorrupted{});
  return loaded;
}

void TxnManager::announce_writes(std::span<const PageId> ids) {
  // Each run of ids that follow each other is one range: only its ends
  // share file blocks with slots it does not write.
  std::vector<PageId> sorted(ids.begin(), ids.end());
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  // Ids 4, 5, 6, 9 give two calls: three slots from page 4, then one slot from page 9.
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1) ++j;
    page_io_->will_write(PageIo::page_offset(sorted[i]), (j - i) * PageIo::kPageSlotSize);
    i = j;
  }
}

void TxnManager::announce_reads(std::span<const PageId> ids) {
  // Slots of ids that follow each other within a few slots make one range:
  // a bulk-written tree's siblings lie side by side, and a small gap costs
  // less to map than a second call.
  constexpr PageId kMaxGap = 4;
  std::vector<PageId> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  // Ids 10, 12, 20 give two ranges: 10 to 12, taking in the unrequested slot 11, and 20 alone,
  // since its gap of 8 exceeds the limit. Repeated ids differ by 0 and stay in one range.
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j] - sorted[j - 1] <= kMaxGap) ++j;
    const std::uint64_t from = PageIo::page_offset(sorted[i]);
    page_io_->will_read(from, PageIo::page_offset(sorted[j - 1]) + PageIo::kPageSlotSize - from);
    i = j;
  }
}

void TxnManager::start_loading_ahead(std::span<const PageId> ids) {
  ahead_loads_.start(
      ids, [this](std::span<const PageId> batch) { announce_reads(batch); },
      [this](PageId id) -> SharedPage {
        // The error itself is dropped: a failed load is passed on as null.
        auto loaded = load_committed_page(id);
        return loaded ? std::move(*loaded) : nullptr;
      });
}

void TxnManager::take_loaded_ahead(std::vector<PageId>& ids, std::vector<SharedPage>& out) {
  ahead_loads_.take(ids, out);
}

void TxnManager::load_spilled_pages(std::span<const PageId> ids, std::uint64_t max_txn, std::span<SharedPage> out) {
  // Announced as a whole before the first load starts, so the page I/O sees merged ranges and not
  // single slots.
  announce_reads(ids);
  load_side_by_side(ids.size(), [&](std::size_t i) {
    auto loaded = load_spilled_page(ids[i], max_txn);
    // Each load writes only its own element, which is why no lock is needed; `out` must be at
    // least as long as `ids`.
    if (loaded) out[i] = std::move(*loaded);
  });
}

void TxnManager::load_committed_pages(std::span<const PageId> ids, std::span<SharedPage> out) {
  announce_reads(ids);
  load_side_by_side(ids.size(), [&](std::size_t i) {
    auto loaded = load_committed_page(ids[i]);
    // A failed load leaves its element untouched, so it reads as null only if the caller passed it
    // in null.
    if (loaded) out[i] = std::move(*loaded);
  });
}

}  // namespace orvanta
