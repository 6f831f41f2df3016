/*
 * Keeps a database in one growable buffer, with pages that may wait unsealed beside it. While a
 * slot waits in pending_, its bytes in the buffer are stale, so each access first settles the
 * slots it touches: reads seal them, writes drop those they replace whole and seal the rest.
 * Writers check the range, take the mutex, extend the buffer, settle the waiting slots and only
 * then copy. arrivals_ remembers the order in which slots came, so that the oldest can be sealed
 * when too many wait.
 */
#include "io/memory_io.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/internal_error.h"
#include "common/large_mapping.h"
#include "io/io_range.h"

namespace orvanta {
namespace {

StorageError out_of_memory(std::uint64_t length) {
  return IoError::custom(IoErrorKind::OutOfMemory,
                         fmt::format("cannot grow the in-memory database to {} bytes", length));
}

}  // namespace

std::uint8_t* MemoryIo::BufferAllocator::allocate(std::size_t n) {
  if (n < kLargeBlock) return static_cast<std::uint8_t*>(::operator new(n));
  void* p = map_large(n);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

// The size alone tells heap blocks from mapped ones, so n must be the value allocate was given.
void MemoryIo::BufferAllocator::deallocate(std::uint8_t* p, std::size_t n) noexcept {
  if (n < kLargeBlock) {
    ::operator delete(p, n);
    return;
  }
  unmap_large(p, n);
}

Result<void, StorageError> MemoryIo::ensure_len(std::uint64_t end) {
  if (end <= bytes_.size()) return {};
  if (end > bytes_.max_size()) return std::unexpected(out_of_memory(end));
  std::uint64_t capacity = bytes_.capacity();
  if (end > capacity) {
    // Doubling keeps repeated small extensions cheap; the comparison with half of max_size keeps
    // the product from overflowing. Capacity 100 and end 120 reserve 200, while end 500 reserves
    // 500.
    std::uint64_t doubled = capacity > bytes_.max_size() / 2 ? bytes_.max_size() : capacity * 2;
    std::uint64_t wanted = std::max({end, doubled, std::uint64_t{8}});
    try {
      bytes_.reserve(static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory(end));
    } catch (const std::length_error&) {
      return std::unexpected(out_of_memory(end));
    }
  }
  bytes_.resize(static_cast<std::size_t>(end));  // within capacity: cannot throw
  return {};
}

template <class F>
void MemoryIo::for_each_pending(std::uint64_t offset, std::uint64_t end, F f) {
  if (pending_.empty() || end <= kHeaderSize || end <= offset) return;
  // Slot n covers kHeaderSize + n * kPageSlotSize onward. With a 512-byte header and 8208-byte
  // slots, the range 8000..9000 gives first 0 and last 1. A range that starts inside the header
  // begins at slot 0.
  const std::uint64_t first = offset <= kHeaderSize ? 0 : (offset - kHeaderSize) / kPageSlotSize;
  const std::uint64_t last = (end - 1 - kHeaderSize) / kPageSlotSize;
  // Takes the cheaper way: probe each slot number in the range, or, when the range spans more
  // slots than are waiting, walk the waiting ones.
  if (last - first + 1 <= pending_.size()) {
    for (std::uint64_t n = first; n <= last; ++n) {
      const std::uint64_t at = kHeaderSize + n * kPageSlotSize;
      if (pending_.count(at) != 0) f(at);
    }
    return;
  }
  // `f` may erase from pending_, which would invalidate the iterator of a running walk, so the
  // offsets are collected first.
  std::vector<std::uint64_t> hits;
  for (const auto& [at, entry] : pending_) {
    if (at < end && at + kPageSlotSize > offset) hits.push_back(at);
  }
  for (std::uint64_t at : hits) f(at);
}

// The slot's entry in arrivals_ stays behind; trim_pending recognises it as outdated.
void MemoryIo::seal_one(std::uint64_t slot_offset) {
  auto it = pending_.find(slot_offset);
  if (it == pending_.end()) return;
  if (slot_offset + kPageSlotSize > bytes_.size()) unreachable("unsealed slot past the length");
  it->second.page->seal(
      std::span<std::uint8_t, kPageSlotSize>(bytes_.data() + slot_offset, kPageSlotSize));
  pending_.erase(it);
}

void MemoryIo::seal_overlapping(std::uint64_t offset, std::uint64_t end) {
  for_each_pending(offset, end, [this](std::uint64_t at) { seal_one(at); });
}

// Must run before the new bytes are copied in: a partly covered slot sealed afterwards would
// overwrite them with the old page.
void MemoryIo::before_write(std::uint64_t offset, std::uint64_t end) {
  for_each_pending(offset, end, [&](std::uint64_t at) {
    if (at >= offset && at + kPageSlotSize <= end) {
      pending_.erase(at);
    } else {
      seal_one(at);
    }
  });
}

void MemoryIo::trim_pending() {
  while (pending_.size() > kMaxPending && !arrivals_.empty()) {
    const auto [at, seq] = arrivals_.front();
    arrivals_.pop_front();
    auto it = pending_.find(at);
    // An arrival counts only if its seq is still the slot's current one. If a slot arrived as seq
    // 0 and again as seq 5, the first entry is skipped and the second seals it.
    if (it != pending_.end() && it->second.seq == seq) seal_one(at);
  }
  // Arrivals of slots rewritten or sealed since stay behind; drop them once
  // they outnumber the waiting slots well.
  if (arrivals_.size() > 4 * kMaxPending) {
    // Each waiting slot has exactly one matching arrival, so at most kMaxPending entries survive,
    // still oldest first.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> kept;
    for (const auto& a : arrivals_) {
      auto it = pending_.find(a.first);
      if (it != pending_.end() && it->second.seq == a.second) kept.push_back(a);
    }
    arrivals_ = std::move(kept);
  }
}

Result<void, StorageError> MemoryIo::write_deferred(std::uint64_t offset,
                                                    std::shared_ptr<const DeferredSlot> page) {
  std::uint64_t end = ORV_TRY(checked_end(offset, kPageSlotSize));
  if (offset < kHeaderSize || (offset - kHeaderSize) % kPageSlotSize != 0) {
    unreachable("deferred page write off a slot boundary");
  }
  std::lock_guard lock(mutex_);
  // Growing comes first: a failure leaves an earlier page for this slot waiting, and seal_one
  // later relies on the slot lying within the length.
  ORV_CHECK(ensure_len(end));
  before_write(offset, end);
  const std::uint64_t seq = next_seq_++;
  pending_[offset] = Pending{std::move(page), seq};
  arrivals_.emplace_back(offset, seq);
  trim_pending();
  return {};
}

// Does not look at pending_, so the caller must have run before_write on the range. An empty span
// is skipped because its data pointer may be null.
void MemoryIo::copy_in(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset + bytes.size() > bytes_.size()) unreachable("memory page I/O copy past its length");
  if (!bytes.empty()) std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
}

Result<void, StorageError> MemoryIo::read_at(std::uint64_t offset, std::span<std::uint8_t> dest) {
  std::uint64_t end = ORV_TRY(checked_end(offset, dest.size()));
  std::lock_guard lock(mutex_);
  if (end > bytes_.size())
    return std::unexpected(
        StorageError(IoError::custom(IoErrorKind::UnexpectedEof, "read past end of memory")));
  // Reading changes the buffer and pending_, which is why reads need the mutex exclusively as
  // well.
  seal_overlapping(offset, end);
  if (!dest.empty()) std::memcpy(dest.data(), bytes_.data() + offset, dest.size());
  return {};
}

Result<void, StorageError> MemoryIo::write_at(std::uint64_t offset,
                                              std::span<const std::uint8_t> bytes) {
  std::uint64_t end = ORV_TRY(checked_end(offset, bytes.size()));
  std::lock_guard lock(mutex_);
  ORV_CHECK(ensure_len(end));
  before_write(offset, end);
  copy_in(offset, bytes);
  return {};
}

Result<void, StorageError> MemoryIo::sync() { return {}; }

Result<std::uint64_t, StorageError> MemoryIo::file_size() {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint64_t>(bytes_.size());
}

Result<void, StorageError> MemoryIo::set_len(std::uint64_t length) {
  ORV_CHECK(checked_end(length, 0));
  std::lock_guard lock(mutex_);
  if (length < bytes_.size()) {
    // Runs while the buffer still has its old length, since seal_one needs room for the whole
    // slot. Cutting to 10000 seals the slot at 8720..16928 and then truncates it; slots wholly
    // past the cut are dropped unsealed.
    before_write(length, bytes_.size());
    bytes_.resize(static_cast<std::size_t>(length));  // capacity is kept
    return {};
  }
  return ensure_len(length);
}

template <class Item>
Result<void, StorageError> MemoryIo::write_batch(std::span<const Item> items) {
  std::uint64_t end = ORV_TRY(batch_end(items));
  std::lock_guard lock(mutex_);
  // Range check and growth cover the whole batch before the first copy, so either failure leaves
  // every page as it was. If two items share an offset, the later one wins.
  ORV_CHECK(ensure_len(end));
  for (const Item& item : items) {
    before_write(item.offset, item.offset + kPageSlotSize);
    copy_in(item.offset, item.slot);
  }
  return {};
}

Result<void, StorageError> MemoryIo::write_pages(std::span<const PageItem> items) {
  return write_batch(items);
}

Result<void, StorageError> MemoryIo::write_page_refs(std::span<const PageRef> items) {
  return write_batch(items);
}

Result<void, StorageError> MemoryIo::write_pages_synced(std::span<const PageItem> items) {
  return write_pages(items);  // nothing to make durable
}

Result<void, StorageError> MemoryIo::write_at_with_byte(std::uint64_t byte_offset,
                                                        std::uint8_t byte,
                                                        std::uint64_t range_offset,
                                                        std::span<const std::uint8_t> range) {
  std::uint64_t end = ORV_TRY(range_with_byte_end(byte_offset, range_offset, range.size()));
  std::lock_guard lock(mutex_);
  ORV_CHECK(ensure_len(end));
  // Both ranges are settled before either copy, so no seal can land on new bytes. The single byte
  // is copied last and wins if it lies inside the range.
  before_write(range_offset, range_offset + range.size());
  before_write(byte_offset, byte_offset + 1);
  copy_in(range_offset, range);
  copy_in(byte_offset, std::span<const std::uint8_t>(&byte, 1));
  return {};
}

}  // namespace orvanta
