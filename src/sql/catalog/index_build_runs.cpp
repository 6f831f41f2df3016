#include "sql/catalog/index_build_runs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tbb/task_arena.h>

#include "common/internal_error.h"
#include "common/pool_handoff.h"
#include "common/secret_buffer.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "sql/catalog/named_tree_scan.h"
#include "txn/pool_threads.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

// 12 MiB of held entries, 6 MiB a buffer: about 110k entries of a short
// text key, so a million-row build writes ten runs and the merge holds one
// chunk of each.
std::atomic<std::size_t> run_budget{std::size_t{12} << 20};
std::atomic<bool> sorts_aside{true};
std::atomic<bool> merge_words{true};
std::atomic<bool> copies_leaves{true};

// Leaves of the streamed tree read per batch of merge_leaves (2 MiB of
// bodies): the walk that reads them ends before their cells are written on.
constexpr std::size_t kLeafBatch = 256;

// Run chunks are cut at this size (one overflow chain each); the merge holds
// one per run.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

void put_varint(std::vector<std::uint8_t>& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
}

std::size_t get_varint(const std::uint8_t*& p) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    n |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (b < 0x80) return n;
  }
}

// Appends an entry to a run chunk: the length its key shares with the key
// before it in the chunk (`before`, empty for the first), the rest of the
// key, then the value; lengths as 7-bit varints. Sorted neighbours share
// most of their bytes, so a chunk holds about twice the entries.
void put_entry(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> before,
               std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  const std::size_t n = std::min(before.size(), key.size());
  const std::size_t shared =
      static_cast<std::size_t>(std::mismatch(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n), before.begin()).first -
                               key.begin());
  put_varint(out, shared);
  put_varint(out, key.size() - shared);
  out.insert(out.end(), key.begin() + static_cast<std::ptrdiff_t>(shared), key.end());
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

// A run's chunks, laid out before they go into the transaction. Kept from
// run to run with their room: sorting aside, they belong to the pool thread's
// allocations, and memory given back there and taken again each run stays
// resident.
struct SortedRuns::LaidOut {
  std::vector<std::uint8_t> bytes;     // the chunks back to back
  std::vector<std::size_t> ends;       // where each chunk ends in `bytes`
  std::vector<std::uint8_t> least;     // the least key
  std::vector<std::uint8_t> greatest;  // the greatest key
  std::vector<std::size_t> order;      // the sort's output
  std::vector<PackedEntries::SortItem> sort_items;
};

void SortedRuns::lay_out(const PackedEntries& entries, LaidOut& out) {
  out.bytes.clear();
  out.ends.clear();
  out.least.clear();
  out.greatest.clear();
  entries.key_order(out.order, out.sort_items);
  if (out.order.empty()) return;
  const auto least = entries[out.order[0]].key;
  out.least.assign(least.begin(), least.end());
  const auto greatest = entries[out.order.back()].key;
  out.greatest.assign(greatest.begin(), greatest.end());
  std::size_t chunk_start = 0;
  std::span<const std::uint8_t> before;
  for (std::size_t i : out.order) {
    const auto& [key, value] = entries[i];
    put_entry(out.bytes, out.bytes.size() == chunk_start ? std::span<const std::uint8_t>() : before, key, value);
    before = key;
    if (out.bytes.size() - chunk_start >= kChunkBytes) {
      chunk_start = out.bytes.size();
      out.ends.push_back(chunk_start);
    }
  }
  if (out.bytes.size() > chunk_start) out.ends.push_back(out.bytes.size());
}

namespace {

// Three-way byte-string order, a proper prefix first (key_bytes_less's).
int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Eight bytes of `key` from `skip` on as a big-endian number, zero-padded:
// between two keys that share their first `skip` bytes, a smaller number
// means a smaller key (equal numbers decide nothing: a shorter key's padding
// ties with zero bytes).
std::uint64_t merge_word(std::span<const std::uint8_t> key, std::size_t skip) noexcept {
  std::uint8_t bytes[8] = {};
  if (key.size() > skip) std::memcpy(bytes, key.data() + skip, std::min<std::size_t>(key.size() - skip, 8));
  std::uint64_t word = 0;
  for (std::uint8_t b : bytes) word = (word << 8) | b;
  return word;
}

}  // namespace

std::size_t index_build_run_budget() noexcept { return run_budget.load(std::memory_order_relaxed); }

std::size_t set_index_build_run_budget(std::size_t bytes) noexcept {
  return run_budget.exchange(bytes, std::memory_order_relaxed);
}

std::size_t index_build_buffer_budget() noexcept { return std::max<std::size_t>(index_build_run_budget() / 2, 1); }

bool set_index_build_sorts_aside(bool aside) noexcept { return sorts_aside.exchange(aside, std::memory_order_relaxed); }

bool set_index_build_merge_words(bool words) noexcept { return merge_words.exchange(words, std::memory_order_relaxed); }

bool set_index_build_copies_leaves(bool copies) noexcept {
  return copies_leaves.exchange(copies, std::memory_order_relaxed);
}

bool index_build_copies_leaves() noexcept { return copies_leaves.load(std::memory_order_relaxed); }

// The buffer a pool thread sorts and lays out while the build fills the
// other. Only the build's thread hands work over and collects it; a pool
// thread touches `entries`, `run` and `error` only once it has claimed the
// sort. The build's thread never waits for a pool thread to come free: a sort
// no pool thread has claimed when it is wanted is claimed and done by the
// build's thread itself (with the pool's threads held by long jobs elsewhere
// the build would otherwise sit there, deaf to its statement's cancel token).
struct SortedRuns::Aside {
  // Who does one handed-over sort. Shared with its queued task, which may
  // run (and find the sort claimed) after the Aside is gone.
  struct Claim {
    std::mutex lock;
    std::condition_variable done;
    enum class Phase : std::uint8_t { Queued, Sorting, Over } phase = Phase::Queued;

    // Whether the caller now owns the sort; false once anyone has.
    bool take() {
      std::lock_guard hold(lock);
      if (phase != Phase::Queued) return false;
      phase = Phase::Sorting;
      return true;
    }
    void finish() {
      std::lock_guard hold(lock);
      phase = Phase::Over;
      done.notify_all();
    }
    void wait_over() {
      std::unique_lock hold(lock);
      done.wait(hold, [this] { return phase == Phase::Over; });
    }
  };

  // One slot, none kept for the build's thread: a pool thread runs the task.
  tbb::task_arena arena{1, 0};
  std::shared_ptr<Claim> claim;  // the sort handed over, or null
  bool pending = false;  // a run was handed over and not yet written
  PackedEntries entries;
  LaidOut run;
  std::exception_ptr error;  // what the sort threw (memory running out)

  ~Aside() { withdraw(); }

  void sort() noexcept {
    try {
      lay_out(entries, run);
    } catch (const std::exception&) {
      error = std::current_exception();
    }
  }

  // Hands the sort of `entries` to the pool.
  void hand_over() {
    claim = std::make_shared<Claim>();
    try {
      // What was set above reaches the pool thread through the pool's queue,
      // a hand-off stated to the thread checker.
      auto run = [this, c = claim] {
        if (!c->take()) return;
        sort();
        c->finish();
      };
      arena.enqueue(PoolHanded<decltype(run)>(std::move(run)));
    } catch (const std::exception&) {
      // No task could be queued: the wait sorts here.
    }
  }

  // The sort handed over is done: here when no pool thread has claimed it,
  // else waited for.
  void wait() noexcept {
    const std::shared_ptr<Claim> c = std::exchange(claim, nullptr);
    if (c == nullptr) return;
    if (c->take()) {
      sort();
      c->finish();
      return;
    }
    c->wait_over();
  }

  // As wait, but a sort nobody claimed is dropped unsorted.
  void withdraw() noexcept {
    const std::shared_ptr<Claim> c = std::exchange(claim, nullptr);
    if (c == nullptr) return;
    if (c->take()) {
      c->finish();
      return;
    }
    c->wait_over();
  }
};

SortedRuns::SortedRuns() = default;
SortedRuns::~SortedRuns() = default;

bool SortedRuns::empty() const noexcept { return runs_.empty() && (aside_ == nullptr || !aside_->pending); }

bool SortedRuns::continues_stream(const PackedEntries& entries) const {
  if (entries.empty()) return true;
  if (streamed_ && !key_bytes_less(last_streamed_, entries[0].key)) return false;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!key_bytes_less(entries[i - 1].key, entries[i].key)) return false;
  }
  return true;
}

Result<void, SqlError> SortedRuns::stream(const PackedEntries& entries) {
  if (entries.empty()) return {};
  if (!streamed_) {
    const auto first = entries[0].key;
    first_streamed_.assign(first.begin(), first.end());
  }
  for (const PackedEntries::Entry& entry : entries) ORV_CHECK(stream_put_(stream_env_, entry.key, entry.value));
  const auto last = entries[entries.size() - 1].key;
  last_streamed_.assign(last.begin(), last.end());
  streamed_ = true;
  return {};
}

std::size_t SortedRuns::stream_step(std::size_t budget) noexcept {
  return std::max<std::size_t>(budget / (32 * PackedEntries::kEntryOverhead), 1);
}

bool SortedRuns::step_continues(const PackedEntries& entries) {
  if (continues_stream(entries)) return true;
  stream_put_ = nullptr;
  return false;
}

Result<bool, SqlError> SortedRuns::finish_stream(const PackedEntries& held) {
  if (!continues_stream(held)) {
    stream_put_ = nullptr;
    return false;
  }
  ORV_CHECK(stream(held));
  return true;
}

bool SortedRuns::follows_stream(const PackedEntries& held) const {
  if (aside_ != nullptr && aside_->pending) unreachable("stream order checked before the last run was written");
  if (!streamed_) return true;
  if (least_run_key_ && !key_bytes_less(last_streamed_, *least_run_key_)) return false;
  for (const PackedEntries::Entry& entry : held) {
    if (!key_bytes_less(last_streamed_, entry.key)) return false;
  }
  return true;
}

Result<void, SqlError> SortedRuns::write_chunk(WriteTxn& txn, std::span<const std::uint8_t> bytes,
                                               std::vector<Chunk>& run) {
  Chunk chunk;
  auto staged = txn.write_overflow_chain(bytes, WriteTxn::ChainUse::scratch);
  if (!staged) return std::unexpected(SqlError(std::move(staged).error()));
  if (staged->value_type == ValueType::Overflow) {
    const OverflowRef ref = OverflowRef::decode(staged->cell_value());
    chunk.first_page = ref.first_page;
    chunk.length = ref.total_length;
  } else {
    chunk.inline_bytes.assign(bytes.begin(), bytes.end());
  }
  run.push_back(std::move(chunk));
  return {};
}

Result<void, SqlError> SortedRuns::add_run(WriteTxn& txn, const LaidOut& run_bytes) {
  if (run_bytes.ends.empty()) return {};
  if (!least_run_key_ || key_bytes_less(run_bytes.least, *least_run_key_)) least_run_key_ = run_bytes.least;
  if (!greatest_run_key_ || key_bytes_less(*greatest_run_key_, run_bytes.greatest)) {
    greatest_run_key_ = run_bytes.greatest;
  }
  std::vector<Chunk> run;
  std::size_t start = 0;
  for (std::size_t end : run_bytes.ends) {
    ORV_CHECK(write_chunk(txn, std::span<const std::uint8_t>(run_bytes.bytes).subspan(start, end - start), run));
    start = end;
  }
  runs_.push_back(std::move(run));
  return {};
}

Result<void, SqlError> SortedRuns::write_sorted(WriteTxn& txn) {
  if (aside_ == nullptr || !aside_->pending) return {};
  Aside& a = *aside_;
  a.wait();
  a.pending = false;
  a.entries.clear();
  if (a.error) std::rethrow_exception(std::exchange(a.error, nullptr));
  return add_run(txn, a.run);
}

Result<void, SqlError> SortedRuns::write_run(WriteTxn& txn, PackedEntries& entries) {
  if (stream_put_ != nullptr && runs_.empty()) {
    if (continues_stream(entries)) {
      ORV_CHECK(stream(entries));
      entries.clear();
      return {};
    }
    stream_put_ = nullptr;
  }
  // The run before goes into the transaction first: runs keep their order.
  ORV_CHECK(write_sorted(txn));
  if (!sorts_aside.load(std::memory_order_relaxed) || !pool_has_threads()) {
    LaidOut run;
    lay_out(entries, run);
    entries.clear();
    return add_run(txn, run);
  }
  if (aside_ == nullptr) aside_ = std::make_unique<Aside>();
  Aside& a = *aside_;
  if (a.entries.capacity() < entries.capacity()) a.entries.reserve(entries.capacity());
  std::swap(a.entries, entries);
  a.pending = true;
  a.hand_over();
  return {};
}

Result<void, SqlError> SortedRuns::finish_runs(WriteTxn& txn) {
  ORV_CHECK(write_sorted(txn));
  if (aside_ != nullptr) {
    aside_->entries = PackedEntries();
    aside_->run = LaidOut();
  }
  return {};
}

std::size_t SortedRuns::merge_prefix(bool with_tree, const PackedEntries& held,
                                     std::span<const std::size_t> held_order) const {
  std::span<const std::uint8_t> least, greatest;
  bool any = false;
  auto cover = [&](std::span<const std::uint8_t> low, std::span<const std::uint8_t> high) {
    if (!any || key_bytes_less(low, least)) least = low;
    if (!any || key_bytes_less(greatest, high)) greatest = high;
    any = true;
  };
  if (least_run_key_ && greatest_run_key_) cover(*least_run_key_, *greatest_run_key_);
  if (!held_order.empty()) cover(held[held_order.front()].key, held[held_order.back()].key);
  if (with_tree && streamed_) cover(first_streamed_, last_streamed_);
  if (!any) return kNoPrefix;
  const std::size_t n = std::min(least.size(), greatest.size());
  return static_cast<std::size_t>(
      std::mismatch(least.begin(), least.begin() + static_cast<std::ptrdiff_t>(n), greatest.begin()).first -
      least.begin());
}

Result<void, SqlError> SortedRuns::merge(WriteTxn& txn, std::optional<std::string_view> tree,
                                         const PackedEntries& held, void* env, PutFn put) {
  ORV_CHECK(finish_runs(txn));
  // Per run: the chunk being read and the position in it. The streamed
  // tree's cursor reads its chunks from the tree instead, in the same form.
  struct Cursor {
    const std::vector<Chunk>* chunks = nullptr;  // null: the streamed tree
    std::size_t next_chunk = 0;
    std::optional<SecretBuffer> loaded;
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    std::vector<std::uint8_t> key_bytes;  // the current key, rebuilt from the shared part
    std::span<const std::uint8_t> key, value;
    std::vector<std::uint8_t> resume;  // the streamed tree: where the next chunk starts
    bool tree_done = false;
  };
  const std::size_t first_run = tree ? 1 : 0;
  // The streamed tree's leaves read back from the file leave memory with the
  // merge (read_tree_chunk), before the tree is dropped.
  struct Release {
    WriteTxn* txn;
    ~Release() {
      if (txn != nullptr) txn->release_borrowed();
    }
  } release{tree ? &txn : nullptr};
  std::vector<Cursor> cursors(first_run + runs_.size());
  const std::vector<std::size_t> held_order = held.key_order();
  std::size_t held_at = 0;
  std::vector<std::uint8_t> tree_chunk;
  std::vector<std::uint8_t> tree_before;

  // Reads the streamed tree's next chunk (its entries from `resume` on, up
  // to the chunk size) into `tree_chunk`; the walk ends before the entries
  // are handed on.
  auto read_tree_chunk = [&](Cursor& c) -> Result<void, SqlError> {
    tree_chunk.clear();
    c.tree_done = true;
    // The streamed tree is only read, and dropped after the merge: its
    // leaves the transaction moved out stay where they are, and those read
    // ahead of this chunk stay in memory for the next one until a spill.
    ORV_CHECK(txn.read_leaving_spilled([&] {
      return scan_named_table_write(txn, *tree, c.resume, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        put_entry(tree_chunk, tree_chunk.empty() ? std::span<const std::uint8_t>() : tree_before, k, v);
        tree_before.assign(k.begin(), k.end());
        if (tree_chunk.size() < kChunkBytes) return true;
        c.resume.assign(k.begin(), k.end());
        c.resume.push_back(0);  // the least key after `k`
        c.tree_done = false;
        return false;
      });
    }));
    c.bytes = tree_chunk;
    c.at = 0;
    return {};
  };

  // Moves a cursor to its next entry; false at the end of its run. A chunk
  // is freed once its last entry has been handed on.
  auto advance = [&](Cursor& c) -> Result<bool, SqlError> {
    while (c.at == c.bytes.size()) {
      if (c.chunks == nullptr) {
        if (c.tree_done) return false;
        ORV_CHECK(read_tree_chunk(c));
        continue;
      }
      if (c.next_chunk > 0) {
        const Chunk& done = (*c.chunks)[c.next_chunk - 1];
        c.loaded.reset();
        c.bytes = {};
        if (done.first_page != 0) {
          if (auto freed = txn.free_overflow(done.first_page); !freed) {
            return std::unexpected(SqlError(std::move(freed).error()));
          }
        }
      }
      if (c.next_chunk == c.chunks->size()) return false;
      const Chunk& chunk = (*c.chunks)[c.next_chunk++];
      if (chunk.first_page != 0) {
        auto read = txn.read_overflow(chunk.first_page, chunk.length);
        if (!read) return std::unexpected(SqlError(std::move(read).error()));
        c.loaded.emplace(std::move(*read));
        c.bytes = c.loaded->span();
      } else {
        c.bytes = chunk.inline_bytes;
      }
      c.at = 0;
    }
    const std::uint8_t* p = c.bytes.data() + c.at;
    const std::size_t shared = get_varint(p);
    const std::size_t rest = get_varint(p);
    c.key_bytes.resize(shared);
    c.key_bytes.insert(c.key_bytes.end(), p, p + rest);
    p += rest;
    const std::size_t value_size = get_varint(p);
    c.key = c.key_bytes;
    c.value = std::span<const std::uint8_t>(p, value_size);
    c.at = static_cast<std::size_t>(p + value_size - c.bytes.data());
    return true;
  };

  // A tournament over the sources, the streamed tree first, the runs in the
  // order they were written and the held entries last: each inner node keeps the loser of the match
  // played there, so the next entry costs one match per level on the path of
  // the source it came from. An emptied source loses every match; equal keys
  // go to the earlier source.
  const std::size_t held_source = cursors.size();
  const std::size_t sources = cursors.size() + 1;
  std::vector<std::uint8_t> live(sources, 0);
  auto key_of = [&](std::size_t source) -> std::span<const std::uint8_t> {
    return source == held_source ? held[held_order[held_at]].key : cursors[source].key;
  };
  // Every key of the merge lies between the least and the greatest key of
  // its sources, so all keys share those two's common prefix; each source
  // keeps the eight bytes after it as a number (merge_word), and a match
  // between different numbers is decided without the keys. Left at zero
  // (words off, or nothing to merge) every match compares whole keys.
  const std::size_t skip = merge_prefix(tree.has_value(), held, held_order);
  const bool words = merge_words.load(std::memory_order_relaxed) && skip != kNoPrefix;
  std::vector<std::uint64_t> word(sources, 0);
  auto set_word = [&](std::size_t source) {
    if (words && live[source] != 0) word[source] = merge_word(key_of(source), skip);
  };
  auto beats = [&](std::size_t a, std::size_t b) {
    if (live[a] == 0) return false;
    if (live[b] == 0) return true;
    if (word[a] != word[b]) return word[a] < word[b];
    const int c = compare_keys(key_of(a), key_of(b));
    return c < 0 || (c == 0 && a < b);
  };
  for (std::size_t r = 0; r < runs_.size(); ++r) cursors[first_run + r].chunks = &runs_[r];
  for (std::size_t i = 0; i < cursors.size(); ++i) live[i] = ORV_TRY(advance(cursors[i])) ? 1 : 0;
  live[held_source] = held_at < held_order.size() ? 1 : 0;
  for (std::size_t i = 0; i < sources; ++i) set_word(i);
  // Leaf i at node sources + i, inner nodes 1 .. sources - 1 with children
  // 2k and 2k + 1; played bottom-up once.
  std::vector<std::size_t> loser(sources);
  std::vector<std::size_t> winner_at(2 * sources);
  for (std::size_t i = 0; i < sources; ++i) winner_at[sources + i] = i;
  for (std::size_t k = sources - 1; k >= 1; --k) {
    const std::size_t a = winner_at[2 * k], b = winner_at[2 * k + 1];
    const bool a_wins = beats(a, b);
    winner_at[k] = a_wins ? a : b;
    loser[k] = a_wins ? b : a;
  }
  std::size_t winner = winner_at[1];
  while (live[winner] != 0) {
    if (winner == held_source) {
      const PackedEntries::Entry& entry = held[held_order[held_at]];
      ORV_CHECK(put(env, entry.key, entry.value));
      live[winner] = ++held_at < held_order.size() ? 1 : 0;
    } else {
      Cursor& c = cursors[winner];
      ORV_CHECK(put(env, c.key, c.value));
      live[winner] = ORV_TRY(advance(c)) ? 1 : 0;
    }
    set_word(winner);
    for (std::size_t k = (sources + winner) / 2; k >= 1; k /= 2) {
      if (beats(loser[k], winner)) std::swap(loser[k], winner);
    }
  }
  runs_.clear();
  return {};
}

Result<void, SqlError> SortedRuns::merge_leaves(WriteTxn& txn, std::string_view tree, const PackedEntries& held,
                                                void* env, PutFn put, void* append_env, AppendFn append) {
  ORV_CHECK(finish_runs(txn));
  if (!runs_.empty()) unreachable("the streamed tree's leaves merged with runs");
  struct Release {
    WriteTxn& txn;
    ~Release() { txn.release_borrowed(); }
  } release{txn};
  const std::vector<std::size_t> held_order = held.key_order();
  std::size_t next_held = 0;
  auto held_key = [&] { return held[held_order[next_held]].key; };
  // The held entries below `key` go first: among equal keys the tree's come
  // first, as in merge.
  auto put_held_below = [&](std::span<const std::uint8_t> key) -> Result<void, SqlError> {
    for (; next_held < held_order.size() && compare_keys(held_key(), key) < 0; ++next_held) {
      const PackedEntries::Entry& entry = held[held_order[next_held]];
      ORV_CHECK(put(env, entry.key, entry.value));
    }
    return {};
  };
  // Cells [from, to) of `leaf`: whole runs of them while they fit the other
  // tree's right edge, one at a time where they do not (a split) or are not
  // inline (an overflow value is read whole and written anew).
  auto copy_cells = [&](const Page& leaf, std::size_t from, std::size_t to) -> Result<void, SqlError> {
    while (from < to) {
      from += ORV_TRY(append(append_env, leaf, from, to));
      if (from == to) break;
      const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, from++);
      if (cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type == ValueType::Overflow) {
        if (cell.value.size() < kOverflowRefSize) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
        const OverflowRef ref = OverflowRef::decode(cell.value);
        auto value = txn.read_overflow(ref.first_page, ref.total_length);
        if (!value) return std::unexpected(SqlError(std::move(value).error()));
        ORV_CHECK(put(env, cell.key, value->span()));
        continue;
      }
      ORV_CHECK(put(env, cell.key, cell.value));
    }
    return {};
  };
  // Cells [from, n) of `leaf`, with the held entries that sort among them.
  auto merge_leaf = [&](const Page& leaf, std::size_t from) -> Result<void, SqlError> {
    const std::size_t n = leaf.cell_count();
    while (from < n) {
      ORV_CHECK(put_held_below(leaf_node::cell_at(leaf, from).key));
      // Now the next held key is at least cell `from`'s: the cells up to
      // the first above it go on in one piece.
      std::size_t to = n;
      if (next_held < held_order.size() && compare_keys(held_key(), leaf_node::cell_at(leaf, n - 1).key) < 0) {
        std::size_t lo = from + 1;
        std::size_t hi = n - 1;
        while (lo < hi) {
          const std::size_t mid = lo + (hi - lo) / 2;
          if (compare_keys(leaf_node::cell_at(leaf, mid).key, held_key()) <= 0) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        to = lo;
      }
      ORV_CHECK(copy_cells(leaf, from, to));
      from = to;
    }
    return {};
  };
  std::vector<SharedPage> leaves;
  std::vector<std::uint8_t> resume;
  for (;;) {
    std::size_t first_slot = 0;
    const bool ended = ORV_TRY(table_leaves_write(txn, tree, resume, kLeafBatch, leaves, first_slot));
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const Page& leaf = *leaves[i];
      ORV_CHECK(merge_leaf(leaf, i == 0 ? first_slot : 0));
      if (leaf.cell_count() > 0) {
        const auto last = leaf_node::cell_at(leaf, leaf.cell_count() - 1).key;
        resume.assign(last.begin(), last.end());
        resume.push_back(0);  // the least key after `last`
      }
    }
    leaves.clear();
    if (ended) break;
  }
  for (; next_held < held_order.size(); ++next_held) {
    const PackedEntries::Entry& entry = held[held_order[next_held]];
    ORV_CHECK(put(env, entry.key, entry.value));
  }
  return {};
}

}  // namespace orvanta::sql::catalog
