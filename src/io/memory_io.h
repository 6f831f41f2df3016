// MemoryIo: the page I/O of an in-memory database. The database's bytes live
// in one growable buffer whose length is the database's length; it starts
// empty. Pages arrive here encrypted, like on disk, so the buffer holds
// nothing that needs wiping.
//
// Sealing is deferred: nothing but this object's reads can see the bytes, so
// a committed page handed over with write_deferred stays a reference to its
// (self-wiping) body until a read covers its slot, which seals it into the
// buffer first. A slot rewritten before any read never pays for its seal.
// At most kMaxPending slots wait; beyond that the oldest are sealed, so the
// extra memory stays bounded.
//
// Layer: io. Every operation holds one mutex for its whole run. Writes past the
// end first extend the buffer with zeros; sync has nothing to make durable.
#pragma once

#include <cstdint>
#include <deque>
#include <type_traits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/annotated_vector.h"
#include "io/page_io.h"

namespace orvanta {

class MemoryIo final : public PageIo {
 public:
  MemoryIo() = default;

  Result<void, StorageError> read_at(std::uint64_t offset, std::span<std::uint8_t> dest) override;
  Result<void, StorageError> write_at(std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes) override;
  Result<void, StorageError> sync() override;
  Result<std::uint64_t, StorageError> file_size() override;
  Result<void, StorageError> set_len(std::uint64_t length) override;
  Result<void, StorageError> write_pages(std::span<const PageItem> items) override;
  Result<void, StorageError> write_page_refs(std::span<const PageRef> items) override;
  Result<void, StorageError> write_pages_synced(std::span<const PageItem> items) override;
  Result<void, StorageError> write_at_with_byte(std::uint64_t byte_offset, std::uint8_t byte,
                                                std::uint64_t range_offset,
                                                std::span<const std::uint8_t> range) override;
  bool defers_sealing() const noexcept override { return true; }
  Result<void, StorageError> write_deferred(std::uint64_t offset,
                                            std::shared_ptr<const DeferredSlot> page) override;

  static constexpr std::size_t kMaxPending = 4096;  // unsealed slots, about 32 MiB

 private:
  struct Pending {
    std::shared_ptr<const DeferredSlot> page;
    std::uint64_t seq;  // order of arrival, to seal the oldest first
  };

  // Seals every waiting slot that [offset, end) touches. Call with mutex_ held.
  void seal_overlapping(std::uint64_t offset, std::uint64_t end);
  // Before a write of [offset, end): forgets the waiting slots it covers whole
  // and seals those it covers in part. Call with mutex_ held.
  void before_write(std::uint64_t offset, std::uint64_t end);
  // Calls `f(slot_offset)` for each waiting slot that [offset, end) touches.
  template <class F>
  void for_each_pending(std::uint64_t offset, std::uint64_t end, F f);
  void seal_one(std::uint64_t slot_offset);
  // Seals the oldest waiting slots while more than kMaxPending wait.
  void trim_pending();

  // Zero-extends bytes_ to at least `end`; capacity at least doubles. Call
  // with mutex_ held. Fails (out of memory) without changing anything.
  Result<void, StorageError> ensure_len(std::uint64_t end);
  void copy_in(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // write_pages and write_page_refs: owned or borrowed slots alike.
  template <class Item>
  Result<void, StorageError> write_batch(std::span<const Item> items);

  // The buffer's allocator: blocks of kLargeBlock bytes and more are mapped
  // on their own with huge pages where the system grants them, so that a
  // growing database is faulted in 2 MiB at a time; smaller ones come from
  // the heap.
  struct BufferAllocator {
    using value_type = std::uint8_t;
    template <class U>
    struct rebind {
      static_assert(std::is_same_v<U, std::uint8_t>);
      using other = BufferAllocator;
    };
    static constexpr std::size_t kLargeBlock = std::size_t{2} << 20;
    std::uint8_t* allocate(std::size_t n);
    void deallocate(std::uint8_t* p, std::size_t n) noexcept;
    bool operator==(const BufferAllocator&) const noexcept = default;
  };

  std::mutex mutex_;
  AnnotatedVector<std::uint8_t, BufferAllocator> bytes_;  // the database; size() is its length
  std::unordered_map<std::uint64_t, Pending> pending_;  // by slot offset
  std::deque<std::pair<std::uint64_t, std::uint64_t>> arrivals_;  // (offset, seq), oldest first
  std::uint64_t next_seq_ = 0;
};

}  // namespace orvanta
