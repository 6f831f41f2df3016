#include "io/memory_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/internal_error.h"
#include "io/io_range.h"

namespace orvanta {
namespace {

StorageError out_of_memory(std::uint64_t length) {
  return IoError::custom(IoErrorKind::OutOfMemory,
                         fmt::format("cannot grow the in-memory database to {} bytes", length));
}

}  // namespace

Result<void, StorageError> MemoryIo::ensure_len(std::uint64_t end) {
  if (end <= bytes_.size()) return {};
  if (end > bytes_.max_size()) return std::unexpected(out_of_memory(end));
  std::uint64_t capacity = bytes_.capacity();
  if (end > capacity) {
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
  if (!dest.empty()) std::memcpy(dest.data(), bytes_.data() + offset, dest.size());
  return {};
}

Result<void, StorageError> MemoryIo::write_at(std::uint64_t offset,
                                              std::span<const std::uint8_t> bytes) {
  std::uint64_t end = ORV_TRY(checked_end(offset, bytes.size()));
  std::lock_guard lock(mutex_);
  ORV_CHECK(ensure_len(end));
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
    bytes_.resize(static_cast<std::size_t>(length));  // capacity is kept
    return {};
  }
  return ensure_len(length);
}

template <class Item>
Result<void, StorageError> MemoryIo::write_batch(std::span<const Item> items) {
  std::uint64_t end = ORV_TRY(batch_end(items));
  std::lock_guard lock(mutex_);
  ORV_CHECK(ensure_len(end));
  for (const Item& item : items) copy_in(item.offset, item.slot);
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
  copy_in(range_offset, range);
  copy_in(byte_offset, std::span<const std::uint8_t>(&byte, 1));
  return {};
}

}  // namespace orvanta
