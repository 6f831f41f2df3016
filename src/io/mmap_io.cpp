#include "io/mmap_io.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/internal_error.h"
#include "common/process_id.h"
#include "io/io_range.h"
#include "io/posix_mapping.h"

namespace orvanta {
namespace {

StorageError os_error(IoError e) { return StorageError(std::move(e)); }

StorageError read_past_end() {
  return StorageError(IoError::custom(IoErrorKind::UnexpectedEof, "read past end of mapping"));
}

Result<void, StorageError> reserve_range(FileSpaceReserver reserve, int fd, std::uint64_t from,
                                         std::uint64_t to) {
  if (to <= from) return {};
  int rc = reserve(fd, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to - from));
  if (rc != 0) return std::unexpected(os_error(IoError::from_errno(rc)));
  return {};
}

std::atomic<std::uint64_t> next_io_id{1};

}  // namespace

// Sequential slot reads of one thread (see "Read-ahead" in mmap_io.h): the
// offset the next read of the run would have, and the slots read ahead.
constexpr std::size_t kReadAheadSlots = 8;

struct MmapIo::ReadAhead {
  std::uint64_t io = 0;          // id_ of the run's file, whose slots `bytes` holds; 0: none
  std::uint64_t generation = 0;  // its write generation when `bytes` were read
  std::uint64_t next = 0;        // offset a read continuing the run has
  std::uint64_t start = 0;       // offset of bytes[0]
  std::size_t slots = 0;         // slots held in `bytes`
  std::unique_ptr<std::uint8_t[]> bytes;
};

Result<std::unique_ptr<MmapIo>, StorageError> MmapIo::open(FileDescriptor fd,
                                                           FileSpaceReserver reserve) {
  auto size = file_length(fd.get());
  if (!size) return std::unexpected(os_error(size.error()));
  if (*size > kMaxEnd) return std::unexpected(io_range_error());
  std::uint64_t len = std::max(*size, kMinMappedLen);
  if (*size < kMinMappedLen) {
    ORV_CHECK(reserve_range(reserve, fd.get(), *size, kMinMappedLen));
    auto set = set_file_length(fd.get(), kMinMappedLen);
    if (!set) return std::unexpected(os_error(set.error()));
  }
  auto map = map_file_shared(fd.get(), len);
  if (!map) return std::unexpected(os_error(map.error()));
  // Only what this open reserved counts as fresh: space an earlier process
  // reserved may hold its writes.
  return std::make_unique<MmapIo>(OpenToken{}, std::move(fd), reserve, *map, len, *size);
}

MmapIo::MmapIo(OpenToken, FileDescriptor fd, FileSpaceReserver reserve, std::uint8_t* map,
               std::uint64_t len, std::uint64_t fresh_from)
    : map_(map),
      mapped_len_(len),
      current_len_(len),
      fresh_from_(fresh_from),
      fd_(std::move(fd)),
      reserve_(reserve),
      page_size_(system_page_size()),
      found_len_(fresh_from),
      opener_(current_process_id()),
      id_(next_io_id.fetch_add(1)) {}

MmapIo::~MmapIo() {
  unmap(map_, mapped_len_);
  if (!written_ && found_len_ < current_len_ && current_process_id() == opener_)
    (void)set_file_length(fd_.get(), found_len_);
  fd_.reset();
  lock_.reset();
}

template <class Read>
Result<void, StorageError> MmapIo::read_mapped(std::uint64_t offset, std::size_t size, Read read) {
  std::uint64_t end = ORV_TRY(checked_end(offset, size));
  std::shared_lock lock(map_lock_);
  if (current_len_ < end) return std::unexpected(read_past_end());
  if (end > mapped_len_) unreachable("page I/O read beyond the mapped length");
  read(map_ + offset);
  return {};
}

Result<void, StorageError> MmapIo::read_at(std::uint64_t offset, std::span<std::uint8_t> dest) {
  return read_mapped(offset, dest.size(), [&](const std::uint8_t* bytes) {
    if (!dest.empty()) std::memcpy(dest.data(), bytes, dest.size());
  });
}

Result<void, StorageError> MmapIo::read_page_in_place(std::uint64_t offset, SlotReader& reader) {
  return read_slot(offset, reader, false);
}

Result<void, StorageError> MmapIo::read_page_for(std::uint64_t offset, SlotReader& reader,
                                                ReadPattern pattern) {
  return read_slot(offset, reader, pattern == ReadPattern::scan);
}

Result<void, StorageError> MmapIo::read_slot(std::uint64_t offset, SlotReader& reader, bool scan) {
  const std::uint64_t end = ORV_TRY(checked_end(offset, kPageSlotSize));
  PageSlot slot;  // ciphertext: nothing here needs wiping
  {
    std::shared_lock lock(map_lock_);
    if (current_len_ < end) return std::unexpected(read_past_end());
    if (end > mapped_len_) unreachable("page I/O read beyond the mapped length");
    thread_local ReadAhead ahead;
    const bool same_run = ahead.io == id_ && offset == ahead.next;
    // The held slots are the file of the run they were read in: a run of
    // another file drops them, whatever its write generation (two objects'
    // generations count apart and can be equal).
    if (ahead.io != id_) ahead.slots = 0;
    ahead.io = id_;
    ahead.next = end;
    if (same_run) {
      // Slots read ahead are the file's bytes while nothing was written since.
      const bool held = ahead.generation == generation_ && offset >= ahead.start &&
                        end <= ahead.start + ahead.slots * kPageSlotSize;
      if (held || fill_read_ahead(ahead, offset)) {
        reader.read(std::span<const std::uint8_t, kPageSlotSize>(ahead.bytes.get() + (offset - ahead.start),
                                                                 kPageSlotSize));
        return {};
      }
    }
    if (!scan || mapped_len_ < scan_copy_from_) {
      reader.read(std::span<const std::uint8_t, kPageSlotSize>(map_ + offset, kPageSlotSize));
      return {};
    }
    if (auto read = read_exact_at(fd_.get(), offset, slot); !read)
      return std::unexpected(os_error(std::move(read.error())));
  }
  reader.read(slot);
  return {};
}

bool MmapIo::fill_read_ahead(ReadAhead& ahead, std::uint64_t offset) {
  if (!ahead.bytes) ahead.bytes = std::make_unique<std::uint8_t[]>(kReadAheadSlots * kPageSlotSize);
  const std::size_t slots =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadAheadSlots, (current_len_ - offset) / kPageSlotSize));
  ahead.slots = 0;
  std::size_t got = 0;
  const std::size_t want = slots * kPageSlotSize;
  while (got < want) {
    const ssize_t n = ::pread(fd_.get(), ahead.bytes.get() + got, want - got, static_cast<off_t>(offset + got));
    if (n <= 0) break;  // the mapped read then decides, as without read-ahead
    got += static_cast<std::size_t>(n);
  }
  if (got < kPageSlotSize) return false;
  ahead.start = offset;
  ahead.slots = got / kPageSlotSize;
  ahead.generation = generation_;
  return true;
}

template <class Write>
Result<void, StorageError> MmapIo::write_covering(std::uint64_t end, std::span<Extent> extents,
                                                  Write write) {
  for (;;) {
    {
      std::unique_lock lock(map_lock_);
      if (current_len_ >= end) {
        if (end > mapped_len_) unreachable("page I/O write beyond the mapped length");
        ORV_CHECK(zero_fresh_space(extents));
        return write();
      }
    }
    ORV_CHECK(grow_to(end));
  }
}

namespace {

// A write of at most this many bytes is small: it zero-fills a window ahead of
// itself (kZeroAhead) so that the next small commits find initialised blocks.
// A bulk write fills the space itself; a window would only be written twice,
// as zeros and then as pages. The write's whole size decides, not its part
// past the last window: a bulk commit goes out in batches, each mostly inside
// the window the one before opened, and windows chained that way wrote the
// whole file twice.
constexpr std::uint64_t kSmallWrite = 256 * 1024;
constexpr std::uint64_t kZeroAhead = 512 * 1024;
// A gap wider than this (a write far past the others) is left unwritten: it
// costs only speed, and filling it could take long.
constexpr std::uint64_t kMaxZeroGap = 1024 * 1024;
constexpr std::size_t kZeroBlock = 64 * 1024;
const std::uint8_t kZeros[kZeroBlock] = {};

}  // namespace

Result<void, StorageError> MmapIo::zero_fresh_space(std::span<Extent> extents) {
  std::uint64_t end = 0;
  std::uint64_t bytes = 0;
  for (const Extent& e : extents) {
    end = std::max(end, e.end);
    bytes += e.end - e.offset;
  }
  if (end <= fresh_from_) return {};
  std::uint64_t target = end;
  if (bytes <= kSmallWrite)
    target = std::max(end, std::min(current_len_, end + kZeroAhead));
  const std::uint64_t from = fresh_from_;
  // Moved before anything is written, so that a write failing half-way can
  // never leave data past it.
  fresh_from_ = target;
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  std::uint64_t pos = from;
  for (const Extent& e : extents) {
    if (e.end <= pos) continue;
    if (e.offset > pos && e.offset - pos <= kMaxZeroGap) ORV_CHECK(write_zeros(pos, e.offset));
    pos = std::max(pos, e.end);
  }
  if (pos < target) ORV_CHECK(write_zeros(pos, target));
  return {};
}

Result<void, StorageError> MmapIo::write_zeros(std::uint64_t from, std::uint64_t to) {
  // One call per 64 KiB, so the cache folios stay small (see write_batch).
  for (std::uint64_t at = from; at < to; at += kZeroBlock) {
    const std::span<const std::uint8_t> part[] = {
        {kZeros, static_cast<std::size_t>(std::min<std::uint64_t>(kZeroBlock, to - at))}};
    ORV_CHECK(write_parts(at, part));
  }
  return {};
}

Result<void, StorageError> MmapIo::write_parts(std::uint64_t offset,
                                               std::span<const std::span<const std::uint8_t>> parts) {
  written_ = true;
  ++generation_;
  auto r = write_all_at(fd_.get(), offset, parts);
  if (!r) return std::unexpected(os_error(r.error()));
  return {};
}

Result<void, StorageError> MmapIo::write_at(std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) {
  std::uint64_t end = ORV_TRY(checked_end(offset, bytes.size()));
  Extent extent[] = {{offset, end}};
  return write_covering(end, extent, [&]() -> Result<void, StorageError> {
    if (bytes.empty()) return {};
    const std::span<const std::uint8_t> one[] = {bytes};
    return write_parts(offset, one);
  });
}

template <class Item>
Result<void, StorageError> MmapIo::write_batch(std::span<const Item> items) {
  std::uint64_t end = ORV_TRY(batch_end(items));
  std::vector<Extent> extents;
  extents.reserve(items.size());
  for (const Item& item : items) extents.push_back({item.offset, item.offset + kPageSlotSize});
  return write_covering(end, extents, [&]() -> Result<void, StorageError> {
    // Runs of adjacent slots go out in one call each, of at most
    // kMaxRunSlots: the kernel sizes the cache folios a write creates by the
    // write's length, and every later small write into a folio walks all of
    // its blocks (512 KiB folios made a random page write a third dearer
    // than 64 KiB ones, while a bulk load runs as fast in 64 KiB calls).
    constexpr std::size_t kMaxRunSlots = 8;
    std::vector<std::span<const std::uint8_t>> run;
    run.reserve(std::min(items.size(), kMaxRunSlots));
    std::uint64_t run_offset = 0;
    for (const Item& item : items) {
      if (!run.empty() && (item.offset != run_offset + run.size() * kPageSlotSize ||
                           run.size() == kMaxRunSlots)) {
        ORV_CHECK(write_parts(run_offset, run));
        run.clear();
      }
      if (run.empty()) run_offset = item.offset;
      run.emplace_back(item.slot.data(), kPageSlotSize);
    }
    if (!run.empty()) ORV_CHECK(write_parts(run_offset, run));
    return {};
  });
}

Result<void, StorageError> MmapIo::write_pages(std::span<const PageItem> items) {
  return write_batch(items);
}

Result<void, StorageError> MmapIo::write_page_refs(std::span<const PageRef> items) {
  return write_batch(items);
}

Result<void, StorageError> MmapIo::write_at_with_byte(std::uint64_t byte_offset,
                                                      std::uint8_t byte,
                                                      std::uint64_t range_offset,
                                                      std::span<const std::uint8_t> range) {
  std::uint64_t end = ORV_TRY(range_with_byte_end(byte_offset, range_offset, range.size()));
  Extent extents[] = {{byte_offset, byte_offset + 1}, {range_offset, range_offset + range.size()}};
  return write_covering(end, extents, [&]() -> Result<void, StorageError> {
    if (!range.empty()) {
      const std::span<const std::uint8_t> one[] = {range};
      ORV_CHECK(write_parts(range_offset, one));
    }
    const std::span<const std::uint8_t> b[] = {std::span<const std::uint8_t>(&byte, 1)};
    return write_parts(byte_offset, b);
  });
}

Result<void, StorageError> MmapIo::grow_to(std::uint64_t end) {
  {
    std::shared_lock lock(map_lock_);
    if (current_len_ >= end) return {};  // another thread grew it
  }
  std::lock_guard growth(growth_mutex_);
  if (current_len_ >= end) return {};
  auto size = file_length(fd_.get());
  if (!size) return std::unexpected(os_error(size.error()));
  return resize_locked(std::max(end, *size));
}

Result<void, StorageError> MmapIo::set_len(std::uint64_t length) {
  ORV_CHECK(checked_end(length, 0));
  std::lock_guard growth(growth_mutex_);
  return resize_locked(length);
}

Result<void, StorageError> MmapIo::reserve_up_to(std::uint64_t length) {
  auto size = file_length(fd_.get());
  if (!size) return std::unexpected(os_error(size.error()));
  // Bytes past the valid mapping may have been extended without a
  // reservation (a failed earlier growth); reserve them again with the rest.
  std::uint64_t from = std::min(*size, current_len_);
  return reserve_range(reserve_, fd_.get(), from, length);
}

Result<void, StorageError> MmapIo::resize_locked(std::uint64_t length) {
  if (length != 0 && length == current_len_) return {};
  // Before the mapping changes: a full disk fails here and leaves it intact.
  if (length > current_len_) ORV_CHECK(reserve_up_to(length));

  std::unique_lock lock(map_lock_);
  written_ = true;
  ++generation_;
  if (current_len_ != 0) flush_mapping_async(map_, mapped_len_, page_size_);
  auto placeholder = map_placeholder();
  if (!placeholder) return std::unexpected(os_error(placeholder.error()));
  unmap(map_, mapped_len_);
  map_ = *placeholder;
  mapped_len_ = 0;
  current_len_ = 0;

  auto set = set_file_length(fd_.get(), length);
  if (!set) {
    remap_actual_size();
    return std::unexpected(os_error(set.error()));
  }
  // What a cut removed comes back as zeros if the file grows again.
  fresh_from_ = std::min(fresh_from_, length);
  if (length == 0) return {};
  auto map = map_file_shared(fd_.get(), length);
  if (!map) {
    remap_actual_size();
    return std::unexpected(os_error(map.error()));
  }
  unmap(map_, mapped_len_);
  map_ = *map;
  mapped_len_ = current_len_ = length;
  return {};
}

void MmapIo::remap_actual_size() noexcept {
  auto size = file_length(fd_.get());
  if (!size || *size == 0) return;
  auto map = map_file_shared(fd_.get(), *size);
  if (!map) return;
  unmap(map_, mapped_len_);
  map_ = *map;
  mapped_len_ = current_len_ = *size;
}

Result<void, StorageError> MmapIo::sync() {
  // Every write went through the descriptor, so the file's dirty pages are all
  // in the page cache and one data flush of the file covers them (the length
  // included), as a flush of the whole mapping would.
  auto r = sync_file_data(fd_.get());
  if (!r) return std::unexpected(os_error(r.error()));
  return {};
}

void MmapIo::start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
  start_file_writeback(fd_.get(), offset, length);
}

void MmapIo::will_read(std::uint64_t offset, std::uint64_t length) noexcept {
  std::shared_lock lock(map_lock_);
  if (offset >= current_len_) return;
  populate_mapping_read(map_ + offset, std::min(length, current_len_ - offset), page_size_);
}

void MmapIo::will_write(std::uint64_t offset, std::uint64_t length) noexcept {
  if (length == 0) return;
  std::uint64_t file_len = 0;
  {
    std::shared_lock lock(map_lock_);
    file_len = current_len_;
  }
  const std::uint64_t block = page_size_;
  const std::uint64_t end = offset + length;
  // Past the file's end there is nothing to read.
  if (offset % block != 0 && offset < file_len) start_file_read(fd_.get(), offset - offset % block, block);
  if (end % block != 0 && end - end % block < file_len && end - end % block >= offset - offset % block + block) {
    start_file_read(fd_.get(), end - end % block, block);
  }
}

Result<std::uint64_t, StorageError> MmapIo::file_size() {
  std::lock_guard growth(growth_mutex_);
  auto size = file_length(fd_.get());
  if (!size) return std::unexpected(os_error(size.error()));
  return *size;
}

}  // namespace orvanta
