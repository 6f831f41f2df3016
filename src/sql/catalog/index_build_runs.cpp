#include "sql/catalog/index_build_runs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <queue>

#include "common/secret_buffer.h"
#include "page/overflow_page.h"
#include "sql/catalog/named_tree_scan.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

// 12 MiB of held entries: about 80k entries of a short text key, so a
// million-row build writes a dozen runs and the merge holds one chunk of
// each.
std::atomic<std::size_t> run_budget{std::size_t{12} << 20};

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

std::size_t index_build_run_budget() noexcept { return run_budget.load(std::memory_order_relaxed); }

std::size_t set_index_build_run_budget(std::size_t bytes) noexcept {
  return run_budget.exchange(bytes, std::memory_order_relaxed);
}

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
  if (!streamed_) return true;
  if (least_run_key_ && !key_bytes_less(last_streamed_, *least_run_key_)) return false;
  for (const PackedEntries::Entry& entry : held) {
    if (!key_bytes_less(last_streamed_, entry.key)) return false;
  }
  return true;
}

Result<void, SqlError> SortedRuns::write_chunk(WriteTxn& txn, std::vector<std::uint8_t>& bytes,
                                               std::vector<Chunk>& run) {
  Chunk chunk;
  auto staged = txn.write_overflow_chain(bytes);
  if (!staged) return std::unexpected(SqlError(std::move(staged).error()));
  if (staged->value_type == ValueType::Overflow) {
    const OverflowRef ref = OverflowRef::decode(staged->cell_value());
    chunk.first_page = ref.first_page;
    chunk.length = ref.total_length;
  } else {
    chunk.inline_bytes = bytes;
  }
  run.push_back(std::move(chunk));
  bytes.clear();
  return {};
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
  const std::vector<std::size_t> order = entries.key_order();
  if (!order.empty()) {
    const auto least = entries[order[0]].key;
    if (!least_run_key_ || key_bytes_less(least, *least_run_key_)) least_run_key_.emplace(least.begin(), least.end());
  }
  std::vector<Chunk> run;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kChunkBytes + 64);
  std::span<const std::uint8_t> before;
  for (std::size_t i : order) {
    const auto& [key, value] = entries[i];
    put_entry(bytes, bytes.empty() ? std::span<const std::uint8_t>() : before, key, value);
    before = key;
    if (bytes.size() >= kChunkBytes) ORV_CHECK(write_chunk(txn, bytes, run));
  }
  if (!bytes.empty()) ORV_CHECK(write_chunk(txn, bytes, run));
  entries.clear();
  runs_.push_back(std::move(run));
  return {};
}

Result<void, SqlError> SortedRuns::take_back_stream(WriteTxn& txn, std::string_view tree) {
  std::vector<Chunk> run;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kChunkBytes + 64);
  std::vector<std::uint8_t> resume;
  std::vector<std::uint8_t> before;
  for (bool more = true; more;) {
    more = false;
    ORV_CHECK(scan_named_table_write(txn, tree, resume, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      put_entry(bytes, bytes.empty() ? std::span<const std::uint8_t>() : before, k, v);
      before.assign(k.begin(), k.end());
      if (bytes.size() < kChunkBytes) return true;
      resume.assign(k.begin(), k.end());
      resume.push_back(0);  // the least key after `k`
      more = true;
      return false;
    }));
    if (!bytes.empty()) ORV_CHECK(write_chunk(txn, bytes, run));
    if (auto spilled = txn.spill_if_over(); !spilled) return std::unexpected(SqlError(std::move(spilled).error()));
  }
  runs_.insert(runs_.begin(), std::move(run));
  streamed_ = false;
  return {};
}

Result<void, SqlError> SortedRuns::merge(WriteTxn& txn, const PackedEntries& held, void* env, PutFn put) {
  // Per run: the chunk being read and the position in it.
  struct Cursor {
    const std::vector<Chunk>* chunks = nullptr;
    std::size_t next_chunk = 0;
    std::optional<SecretBuffer> loaded;
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    std::vector<std::uint8_t> key_bytes;  // the current key, rebuilt from the shared part
    std::span<const std::uint8_t> key, value;
  };
  std::vector<Cursor> cursors(runs_.size());
  const std::vector<std::size_t> held_order = held.key_order();
  std::size_t held_at = 0;

  // Moves a cursor to its next entry; false at the end of its run. A chunk
  // is freed once its last entry has been handed on.
  auto advance = [&](Cursor& c) -> Result<bool, SqlError> {
    while (c.at == c.bytes.size()) {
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

  // The heap holds the runs that have an entry; held entries compete as the
  // last source. Ties go to the earlier source.
  const std::size_t held_source = runs_.size();
  auto key_of = [&](std::size_t source) -> std::span<const std::uint8_t> {
    return source == held_source ? held[held_order[held_at]].key : cursors[source].key;
  };
  auto after = [&](std::size_t a, std::size_t b) {
    const auto ka = key_of(a), kb = key_of(b);
    if (key_bytes_less(kb, ka)) return true;
    if (key_bytes_less(ka, kb)) return false;
    return a > b;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(after)> heap(after);
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    cursors[r].chunks = &runs_[r];
    if (ORV_TRY(advance(cursors[r]))) heap.push(r);
  }
  if (held_at < held_order.size()) heap.push(held_source);
  while (!heap.empty()) {
    const std::size_t source = heap.top();
    heap.pop();
    if (source == held_source) {
      const PackedEntries::Entry& entry = held[held_order[held_at]];
      ORV_CHECK(put(env, entry.key, entry.value));
      if (++held_at < held_order.size()) heap.push(held_source);
      continue;
    }
    Cursor& c = cursors[source];
    ORV_CHECK(put(env, c.key, c.value));
    if (ORV_TRY(advance(c))) heap.push(source);
  }
  runs_.clear();
  return {};
}

}  // namespace orvanta::sql::catalog
