// MemoryIo: the page I/O of an in-memory database. The database's bytes live
// in one growable buffer whose length is the database's length; it starts
// empty. Pages arrive here already encrypted, like on disk, so the buffer
// holds nothing that needs wiping.
//
// Layer: io. Every operation holds one mutex for its whole run. Writes past the
// end first extend the buffer with zeros; sync has nothing to make durable.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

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

 private:
  // Zero-extends bytes_ to at least `end`; capacity at least doubles. Call
  // with mutex_ held. Fails (out of memory) without changing anything.
  Result<void, StorageError> ensure_len(std::uint64_t end);
  void copy_in(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // write_pages and write_page_refs: owned or borrowed slots alike.
  template <class Item>
  Result<void, StorageError> write_batch(std::span<const Item> items);

  std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;  // the database; size() is its length
};

}  // namespace orvanta
