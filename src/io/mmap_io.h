// MmapIo: the page I/O of a database file, which it keeps memory-mapped whole
// (shared, read-write). Reads are memory copies under a lock, or a page opened
// in place under that lock (or from a read-ahead buffer, below) (read_page_in_place: one page's MAC check and
// decryption, a few microseconds, about three times a copy of it from memory). Writes go through
// the descriptor (pwritev, up to 8 adjacent page slots in one call), never through the
// mapping: the mapping and the descriptor share the kernel's page cache, so a
// reader sees a write once the call returns, and a flush then finds no mapped
// page to write-protect, so the next write takes no page fault.
//
// Layer: io. Calls the platform wrappers of posix_file.h and posix_mapping.h.
//
// Ownership: MmapIo owns the descriptor it is opened with. Releasing it closes
// the descriptor and unmaps the file without flushing: what sync() has not made
// durable is left to the operating system. A file that open() extended and
// nothing ever wrote is first cut back to the length open() found, so an open
// refused after the mapping (or a life of reads) leaves the file as it was;
// never in a process forked from the opener, whose file it is not.
//
// Read-ahead: a thread whose page reads follow each other slot by slot (a scan
// of pages written in order) reads the next 8 slots with one pread into its
// own buffer and opens them from there. Mapped reads of slots not yet mapped
// in this process pay a fault per 4 KiB page, which on virtual machines costs
// more than opening the page. The buffer holds only ciphertext and serves a
// read only while nothing was written or resized through this object since it
// was filled (the write generation, changed under the mapping lock held
// exclusive), so it always equals the file; the database file is this
// process's alone (an exclusive lock), so no other writer can change it.
//
// Space: every growth first reserves the new range's disk blocks
// (posix_fallocate) and only then maps it, so a full disk is an Io error of the
// growing call, never a SIGBUS on a later store into a mapped hole.
//
// Fresh space: reserved blocks are unwritten extents, and a data flush that
// finds a write in one must also convert the extent and write the file's
// metadata synchronously (on ext4 two more device round trips, a third more
// per small commit). So the first write into space this object grew, and never
// wrote, zero-fills the gaps around it and, for a small write, a window ahead
// of it: the next small commits then overwrite initialised blocks. The bytes
// read are the same zeros either way. Invariant: nothing at or past
// fresh_from_ has been written through this object since the space was
// reserved (it only moves forward, before the writes it covers, and back only
// when the file is cut shorter), so a zero-fill never lands on data.
//
// Locks: the mapping lock (reader-writer, a waiting writer first: readers
// hold it for a page open each and overlap, so they must not keep writes out)
// guards map_, mapped_len_ and current_len_; reads hold it shared, writes and
// remaps exclusive. The growth mutex serialises growing, resizing, sizing and
// the full-flush path of sync. Whoever needs both takes the growth mutex first.
// current_len_ changes only under both, so it may be read under either.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/writer_first_mutex.h"

#include "io/page_io.h"
#include "io/posix_file.h"

namespace orvanta {

// Reserves disk blocks for [offset, offset + length) of `fd`, extending the
// file when needed; returns 0 or an errno value (the contract of
// posix_fallocate). Injectable so that tests can make the disk look full.
using FileSpaceReserver = int (*)(int fd, std::int64_t offset, std::int64_t length);

class MmapIo final : public PageIo {
  struct OpenToken {  // only open() can make one, so only open() constructs
    explicit OpenToken() = default;
  };

 public:
  static constexpr std::uint64_t kMinMappedLen = 1048576;  // files are mapped at least 1 MiB

  // Maps the file open on `fd` (read-write). A file shorter than 1 MiB is first
  // extended to exactly 1 MiB. On failure the descriptor is closed.
  static Result<std::unique_ptr<MmapIo>, StorageError> open(
      FileDescriptor fd, FileSpaceReserver reserve = &reserve_file_space);

  // Keeps `lock`, a descriptor whose open file description holds the file's
  // lock, open as long as this object and closes it last, once the file is
  // unmapped and its own descriptor closed.
  void hold_lock(FileDescriptor lock) noexcept { lock_ = std::move(lock); }

  MmapIo(OpenToken, FileDescriptor fd, FileSpaceReserver reserve, std::uint8_t* map,
         std::uint64_t len, std::uint64_t fresh_from);
  ~MmapIo() override;
  MmapIo(const MmapIo&) = delete;
  MmapIo& operator=(const MmapIo&) = delete;

  Result<void, StorageError> read_at(std::uint64_t offset, std::span<std::uint8_t> dest) override;
  // The reader runs on the mapping itself, under the mapping lock held shared.
  Result<void, StorageError> read_page_in_place(std::uint64_t offset, SlotReader& reader) override;
  // A scan's slot is copied with one read call under the shared mapping
  // lock (the same end-of-file check as in place), then handed over, once
  // the mapping is at least scan_copy_from_ bytes long; below that it is
  // opened in place. A small mapping is soon populated whole and then cheap
  // to read in place; a large one costs most on its first touches (page-table
  // entries per 4 KiB), and even populated its page-table walks miss the
  // processor's caches, so a read call costs it little more. A read that
  // continues a sequential run comes from the read-ahead either way.
  Result<void, StorageError> read_page_for(std::uint64_t offset, SlotReader& reader,
                                           ReadPattern pattern) override;
  static constexpr std::uint64_t kScanCopyFromLen = 1ull << 30;  // 1 GiB
  // Tests copy scans' slots from a smaller mapping length (0: always).
  void copy_scans_from(std::uint64_t mapped_len) noexcept { scan_copy_from_ = mapped_len; }
  Result<void, StorageError> write_at(std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes) override;
  Result<void, StorageError> sync() override;
  void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept override;
  // Maps the range's pages in one call: on a virtual machine a page fault per
  // 4 KiB of a first touch costs several times the page's decryption, while
  // mapping a range at once costs about as much as copying it.
  void will_read(std::uint64_t offset, std::uint64_t length) noexcept override;
  // A slot does not fill whole file blocks: the file system reads a block
  // that a write covers only in part before writing it, one block at a time
  // as the write meets it (a page write waiting for a disk read, when the
  // block left the page cache: slots of freed pages, reused). Here the
  // range's two end blocks start loading side by side, without waiting.
  void will_write(std::uint64_t offset, std::uint64_t length) noexcept override;
  Result<std::uint64_t, StorageError> file_size() override;
  Result<void, StorageError> set_len(std::uint64_t length) override;
  Result<void, StorageError> write_pages(std::span<const PageItem> items) override;
  Result<void, StorageError> write_page_refs(std::span<const PageRef> items) override;
  Result<void, StorageError> write_at_with_byte(std::uint64_t byte_offset, std::uint8_t byte,
                                                std::uint64_t range_offset,
                                                std::span<const std::uint8_t> range) override;

 private:
  // A thread's run of sequential slot reads (mmap_io.cpp).
  struct ReadAhead;
  // Fills `ahead` with up to 8 slots from `offset` by pread; false when not
  // one whole slot came. Caller holds the mapping lock, shared or exclusive.
  bool fill_read_ahead(ReadAhead& ahead, std::uint64_t offset);
  // One slot to `reader`: from the thread's read-ahead when it continues a
  // sequential run, else in place, or for a scan of a large mapping copied
  // by one read call and opened after the lock is let go.
  Result<void, StorageError> read_slot(std::uint64_t offset, SlotReader& reader, bool scan);
  // Runs `read(bytes)` on mapped bytes [offset, offset + size) under the
  // shared mapping lock; UnexpectedEof past the file's end.
  template <class Read>
  Result<void, StorageError> read_mapped(std::uint64_t offset, std::size_t size, Read read);
  struct Extent {
    std::uint64_t offset;
    std::uint64_t end;
  };
  // Runs `write()` under the exclusive mapping lock once the mapping covers
  // `end`, growing the file first when it does not, and after the fresh
  // space around the extents the write covers was zero-filled.
  template <class Write>
  Result<void, StorageError> write_covering(std::uint64_t end, std::span<Extent> extents,
                                            Write write);
  // Zero-fills the fresh space between and around `extents` (sorted here).
  // Caller holds the mapping lock exclusive, with the mapping covering them.
  Result<void, StorageError> zero_fresh_space(std::span<Extent> extents);
  Result<void, StorageError> write_zeros(std::uint64_t from, std::uint64_t to);
  // Writes `parts` back to back at `offset` through the descriptor.
  Result<void, StorageError> write_parts(std::uint64_t offset,
                                         std::span<const std::span<const std::uint8_t>> parts);
  // write_pages and write_page_refs: owned or borrowed slots alike.
  template <class Item>
  Result<void, StorageError> write_batch(std::span<const Item> items);
  // Makes the mapping cover `end` (exact growth, no step).
  Result<void, StorageError> grow_to(std::uint64_t end);
  // Sets the file length to `length` and remaps it. Caller holds growth_mutex_.
  Result<void, StorageError> resize_locked(std::uint64_t length);
  // Reserves disk space up to `length` ahead of a remap. Caller holds growth_mutex_.
  Result<void, StorageError> reserve_up_to(std::uint64_t length);
  // After a failed resize: maps the file at its actual length when possible,
  // else leaves current_len_ 0. Caller holds both locks.
  void remap_actual_size() noexcept;

  mutable WriterFirstMutex map_lock_;  // the mapping lock
  std::uint8_t* map_;                   // shared mapping, or a one-byte placeholder
  std::uint64_t mapped_len_;            // bytes mapped at map_; 0 for the placeholder
  std::uint64_t current_len_;           // length the mapping stands for; 0: none valid
  std::uint64_t fresh_from_;            // see "Fresh space"; guarded like current_len_
  std::mutex growth_mutex_;             // taken before map_lock_, never after
  FileDescriptor fd_;
  FileDescriptor lock_;                 // see hold_lock(); none unless given
  FileSpaceReserver reserve_;
  std::size_t page_size_;               // system page size, for msync alignment
  std::uint64_t found_len_;             // the file's length when open() found it
  std::int64_t opener_;                 // current_process_id() of open()
  std::uint64_t scan_copy_from_ = kScanCopyFromLen;  // set before any read
  bool written_ = false;                // set under map_lock_ exclusive by any write or resize
  std::uint64_t generation_ = 0;        // changed under map_lock_ exclusive by any write or resize
  std::uint64_t id_;                    // this object among all opened in the process, from 1
};

}  // namespace orvanta
