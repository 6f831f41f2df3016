#include "sql/rows/packed_entries.h"

#include <algorithm>
#include <cstring>

#include "common/internal_error.h"

namespace orvanta::sql {

namespace {

// The first eight bytes of a key as a big-endian number, zero-padded.
std::uint64_t leading_word(PackedEntries::Bytes key) noexcept {
  std::uint8_t bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
  std::uint64_t word = 0;
  for (std::uint8_t b : bytes) word = (word << 8) | b;
  return word;
}

}  // namespace

bool key_bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return c < 0 || (c == 0 && a.size() < b.size());
}

std::uint8_t* PackedEntries::take(std::size_t n) {
  if (n > free_left_) {
    // A long entry gets a block of its own so that the current block's tail
    // stays in use.
    if (n > kBlockBytes / 4) {
      long_blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(n));
      held_ += n;
      return long_blocks_.back().get();
    }
    if (blocks_used_ == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockBytes));
    free_ = blocks_[blocks_used_++].get();
    free_left_ = kBlockBytes;
  }
  std::uint8_t* at = free_;
  free_ += n;
  free_left_ -= n;
  held_ += n;
  return at;
}

void PackedEntries::append(Bytes key, Bytes value) {
  const std::size_t n = key.size() + value.size();
  std::uint8_t* at = n == 0 ? nullptr : take(n);
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  if (!value.empty()) std::memcpy(at + key.size(), value.data(), value.size());
  entries_.push_back(Entry{Bytes(at, key.size()), Bytes(at == nullptr ? nullptr : at + key.size(), value.size())});
}

void PackedEntries::clear() noexcept {
  entries_.clear();
  blocks_used_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>>().swap(long_blocks_);
  free_ = nullptr;
  free_left_ = 0;
  held_ = 0;
}

void PackedEntries::shrink_room(std::size_t entries) {
  if (entries_.capacity() <= entries) return;
  if (!entries_.empty()) unreachable("entry list room given back while it holds entries");
  std::vector<Entry> fresh;
  fresh.reserve(entries);
  entries_.swap(fresh);
}

std::vector<std::size_t> PackedEntries::key_order() const {
  std::vector<std::size_t> out;
  std::vector<SortItem> scratch;
  key_order(out, scratch);
  return out;
}

void PackedEntries::key_order(std::vector<std::size_t>& out, std::vector<SortItem>& items) const {
  out.resize(entries_.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  // Rows often come in key order already (a key that follows the primary
  // key): one pass finds that and skips the sort.
  bool sorted = true;
  for (std::size_t i = 1; i < entries_.size() && sorted; ++i) {
    sorted = !key_bytes_less(entries_[i].key, entries_[i - 1].key);
  }
  if (sorted) return;
  // Each position sorts with eight bytes of its key beside it, so most
  // comparisons stay inside this array: the eight after the prefix every key
  // shares (a type tag, a common text start), which would decide nothing.
  std::size_t shared = entries_[0].key.size();
  for (const Entry& entry : entries_) {
    const std::size_t n = std::min(shared, entry.key.size());
    shared = static_cast<std::size_t>(
        std::mismatch(entry.key.begin(), entry.key.begin() + static_cast<std::ptrdiff_t>(n), entries_[0].key.begin())
            .first -
        entry.key.begin());
  }
  items.resize(entries_.size());
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = SortItem{leading_word(entries_[i].key.subspan(shared)), i};
  std::sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // Equal words: a shorter key padded with zeros may tie with a longer
    // one, so the whole keys decide.
    return key_bytes_less(entries_[a.index].key, entries_[b.index].key);
  });
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = items[i].index;
}

}  // namespace orvanta::sql
