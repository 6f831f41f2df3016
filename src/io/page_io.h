// PageIo: the one interface through which the storage engine touches the bytes
// of a database: the 512-byte file header with its commit slots and the
// encrypted page slots behind it.
//
// Layer: io. Implementations: MmapIo (a memory-mapped data file) and MemoryIo
// (an in-memory database).
//
// Database byte layout (offsets are u64 bytes from the start of the database):
//
//   OFFSET             SIZE  DESCRIPTION
//        0              512  file header and the two commit slots (file_header.h)
//      512             8208  slot of page 0 (an encrypted, authenticated page body)
//      512 + n * 8208  8208  slot of page n
//
// Every offset and every end (offset + length) lies within 0 .. 2^63 - 1;
// anything beyond is refused before a byte is touched.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "io/read_pattern.h"

namespace orvanta {

class PageIo {
 public:
  static constexpr std::uint64_t kHeaderSize = 512;    // bytes before page 0
  static constexpr std::size_t kPageSlotSize = 8208;   // one encrypted page on disk
  static constexpr std::uint64_t kMaxEnd = 0x7FFFFFFFFFFFFFFFull;  // 2^63 - 1

  using PageSlot = std::array<std::uint8_t, kPageSlotSize>;

  // A batch item that owns its slot bytes.
  struct PageItem {
    std::uint64_t offset;
    PageSlot slot;
  };
  // A batch item that borrows the slot bytes; they must outlive the call.
  struct PageRef {
    std::uint64_t offset;
    std::span<const std::uint8_t, kPageSlotSize> slot;
  };

  // A committed page handed over unsealed: seal() writes its encrypted slot.
  // The body behind it never changes once committed.
  class DeferredSlot {
   public:
    virtual ~DeferredSlot() = default;
    virtual void seal(std::span<std::uint8_t, kPageSlotSize> slot) const = 0;
  };

  // Receives one slot's bytes from read_page_in_place.
  class SlotReader {
   public:
    virtual void read(std::span<const std::uint8_t, kPageSlotSize> slot) = 0;

   protected:
    ~SlotReader() = default;
  };

  // Byte offset of page `id`'s slot.
  static constexpr std::uint64_t page_offset(PageId id) noexcept {
    return kHeaderSize + static_cast<std::uint64_t>(id) * kPageSlotSize;
  }

  virtual ~PageIo() = default;

  // The operations, in the order of the interface. Every failure is
  // StorageError::Io carrying the platform error.
  virtual Result<void, StorageError> read_page(std::uint64_t offset,
                                               std::span<std::uint8_t, kPageSlotSize> dest);
  // Hands the slot at `offset` to `reader`: in place where the bytes are
  // addressable (a mapped file, held against remapping while `reader` runs,
  // so `reader` does no more than open one page), else a copy made by
  // read_page. In place, the bytes are the file's live contents: `reader`
  // loads each byte at most once, so that a change from outside cannot show
  // it two versions of one byte.
  virtual Result<void, StorageError> read_page_in_place(std::uint64_t offset, SlotReader& reader);
  // read_page_in_place for a read of `pattern`. Here: in place whatever the
  // pattern (MmapIo copies a scan's slot; see ReadPattern).
  virtual Result<void, StorageError> read_page_for(std::uint64_t offset, SlotReader& reader,
                                                   ReadPattern pattern);
  virtual Result<void, StorageError> write_page(std::uint64_t offset,
                                                std::span<const std::uint8_t, kPageSlotSize> slot);
  virtual Result<void, StorageError> read_at(std::uint64_t offset,
                                             std::span<std::uint8_t> dest) = 0;
  virtual Result<void, StorageError> write_at(std::uint64_t offset,
                                              std::span<const std::uint8_t> bytes) = 0;
  // Makes every completed write durable.
  virtual Result<void, StorageError> sync() = 0;
  // Starts moving the completed writes of bytes [offset, offset + length) to
  // stable storage without waiting: a hint for writes that a later sync will
  // cover anyway. Nothing by default.
  virtual void start_writeback(std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept {}
  // The slots of bytes [offset, offset + length) are about to be read: a
  // hint to make their reads cheap. Nothing by default.
  virtual void will_read(std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept {}
  // Bytes [offset, offset + length) are about to be written: a hint to make
  // the write cheap. Nothing by default.
  virtual void will_write(std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept {}
  virtual Result<std::uint64_t, StorageError> file_size() = 0;
  // Extends with zeros or truncates to `length` bytes.
  virtual Result<void, StorageError> set_len(std::uint64_t length) = 0;
  // Batches are written whole: a reader sees none or all of a batch, and a
  // batch with any item out of range fails before anything is written.
  virtual Result<void, StorageError> write_pages(std::span<const PageItem> items) = 0;
  virtual Result<void, StorageError> write_page_refs(std::span<const PageRef> items) = 0;
  // write_pages, then sync only when the writes succeeded.
  virtual Result<void, StorageError> write_pages_synced(std::span<const PageItem> items);
  // Writes `range` at `range_offset` and then `byte` at `byte_offset`, both
  // under one hold, so that a concurrent reader sees both or neither (a commit
  // slot and its selector byte).
  virtual Result<void, StorageError> write_at_with_byte(std::uint64_t byte_offset,
                                                        std::uint8_t byte,
                                                        std::uint64_t range_offset,
                                                        std::span<const std::uint8_t> range) = 0;
  // True where nothing but this object's own reads can see the stored bytes
  // (an in-memory database): write_deferred may then keep a page unsealed
  // until a read covers its slot, and never seal a slot rewritten first.
  virtual bool defers_sealing() const noexcept { return false; }
  // Stores `page` in the slot at `offset` as if its sealed bytes were written
  // now. Here: seals at once and writes the slot.
  virtual Result<void, StorageError> write_deferred(std::uint64_t offset,
                                                    std::shared_ptr<const DeferredSlot> page);
};

// Grows the database ahead of a commit whose last page starts at
// `last_page_offset`, in steps so that a growing file is remapped rarely:
// 1 MiB while under 4 MiB, 4 MiB while under 64 MiB, 16 MiB while under 1 GiB
// (or while 1% of the size is at most 16 MiB), 1% of the size beyond.
// Does nothing when the file already covers the page.
Result<void, StorageError> grow_file_for_write(PageIo& io, std::uint64_t last_page_offset);

}  // namespace orvanta
