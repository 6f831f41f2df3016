// PackedEntries: the (key, value) entries of an ordered index build, their
// bytes packed back to back in large blocks.
//
// Layer: sql (encoding). A build holds up to millions of short entries; one
// heap buffer per key and per value made allocation and cache misses a large
// part of its time. Here an entry is two views into a block, blocks are
// allocated `kBlockBytes` at a time (a longer entry gets a block of its own),
// and the views stay valid until `release`. Keys sort as byte strings, a
// proper prefix first: the key encoding's own order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvanta::sql {

// Byte-string order, a proper prefix first.
bool key_bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

class PackedEntries {
 public:
  using Bytes = std::span<const std::uint8_t>;
  struct Entry {
    Bytes key;
    Bytes value;
  };

  static constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
  // What one entry costs beyond its bytes.
  static constexpr std::size_t kEntryOverhead = sizeof(Entry);

  PackedEntries() = default;
  PackedEntries(PackedEntries&&) noexcept = default;
  PackedEntries& operator=(PackedEntries&&) noexcept = default;

  // Copies the key and the value in as the last entry.
  void append(Bytes key, Bytes value);
  void reserve(std::size_t entries) { entries_.reserve(entries); }
  // Drops the last entry (its bytes stay in their block until `clear`).
  void pop_back() noexcept { entries_.pop_back(); }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const Entry& operator[](std::size_t i) const noexcept { return entries_[i]; }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

  // The memory the entries hold: their bytes and the entry list's room. A
  // block is filled before the next is taken, so the blocks in use hold at
  // most one block more; counting bytes rather than blocks lets a budget of
  // a few pages cut runs of a few pages.
  std::size_t held_bytes() const noexcept { return held_ + entries_.capacity() * sizeof(Entry); }
  // Entries the list holds without growing.
  std::size_t capacity() const noexcept { return entries_.capacity(); }

  // Drops every entry; the entry list keeps its room and the blocks of
  // regular size stay for the entries that follow (a build writes run after
  // run: memory given back and taken again costs a first touch of every page
  // each time). Long entries' blocks are freed.
  void clear() noexcept;
  // Gives back the entry list's room past `entries` (a list that grew past a
  // budget's share); only while empty, after `clear`.
  void shrink_room(std::size_t entries);
  // Frees the spare blocks that `clear` kept.
  void release_spare() noexcept { blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(blocks_used_), blocks_.end()); }

  // The positions of the entries in ascending key order (equal keys in an
  // unspecified order).
  std::vector<std::size_t> key_order() const;
  // The same into `out`, with `scratch` for the sort: a caller that sorts
  // many times keeps both and their room.
  struct SortItem {
    std::uint64_t prefix;  // eight key bytes past the prefix all keys share
    std::size_t index;
  };
  void key_order(std::vector<std::size_t>& out, std::vector<SortItem>& scratch) const;

 private:
  std::uint8_t* take(std::size_t n);

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;       // of kBlockBytes
  std::size_t blocks_used_ = 0;                                // the rest are spare
  std::vector<std::unique_ptr<std::uint8_t[]>> long_blocks_;  // one per long entry
  std::uint8_t* free_ = nullptr;  // the unused tail of the current block
  std::size_t free_left_ = 0;
  std::size_t held_ = 0;  // bytes of the entries (long ones: their blocks)
};

}  // namespace orvanta::sql
