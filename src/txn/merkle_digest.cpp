#include "txn/merkle_digest.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "buffer/page_map.h"
#include "common/endian.h"
#include "common/internal_error.h"
#include "common/secret_buffer.h"
#include "crypto/blake3_hash.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "txn/direct_page_read.h"
#include "txn/page_finish.h"
#include "txn/txn_manager.h"

namespace orvanta {
namespace {

// Levels of changed branches one digest computation follows. A tree built by
// splits of 8 KiB pages never comes near it; only a corrupt map could.
constexpr std::size_t kMaxDigestDepth = 256;

MerkleHash truncate(const Blake3Hasher& hasher) {
  MerkleHash out{};
  hasher.finalize(out);
  return out;
}

Result<MerkleHash, StorageError> head_payload_digest(const leaf_node::LeafCell& cell,
                                                     const OverflowDigestContext& context) {
  if (cell.value.size() != kOverflowRefSize) {
    return std::unexpected(StorageError::CorruptOverflowChain{
        fmt::format("overflow reference has {} bytes instead of 8", cell.value.size())});
  }
  const OverflowRef ref = OverflowRef::decode(cell.value);
  MerkleHash digest{};
  if (const Page* head = context.pages.get(ref.first_page)) {
    digest = head->subtree_digest();
  } else {
    digest = ORV_TRY(context.source(ref.first_page));
  }
  if (is_zero_digest(digest)) {
    return std::unexpected(StorageError::CorruptOverflowChain{
        fmt::format("overflow head {} has no payload digest", page_id_display(ref.first_page))});
  }
  return digest;
}

// What one digest walk reads besides the page map.
struct Walk {
  TxnId changed_from;
  const DigestSource& source;
  const LeafDigests* hashed;  // may be null
};

Result<MerkleHash, StorageError> subtree(PageMap& pages, PageId id, const Walk& walk,
                                         std::size_t depth);

Result<MerkleHash, StorageError> branch_digest(PageMap& pages, const Page& branch, const Walk& walk,
                                               std::size_t depth) {
  std::vector<PageId> children;
  children.reserve(branch.cell_count() + 1u);
  for (std::size_t i = 0; i < branch.cell_count(); ++i) {
    children.push_back(branch_node::child_at(branch, i));
  }
  if (branch.right_child() != kInvalidPageId) children.push_back(branch.right_child());
  // `branch` may move when a child's digest is stored: only ids are used below.
  // The children's digests go to the hasher in one update (same bytes).
  std::vector<std::uint8_t> input;
  input.reserve(children.size() * kMerkleHashSize);
  bool any_zero = false;
  for (PageId child : children) {
    const MerkleHash d = ORV_TRY(subtree(pages, child, walk, depth + 1));
    if (is_zero_digest(d)) {
      any_zero = true;
    } else {
      input.insert(input.end(), d.begin(), d.end());
    }
  }
  if (any_zero) return MerkleHash{};
  Blake3Hasher hasher;
  hasher.update(input);
  return truncate(hasher);
}

Result<MerkleHash, StorageError> subtree(PageMap& pages, PageId id, const Walk& walk,
                                         std::size_t depth) {
  const Page* page = pages.get(id);
  if (page == nullptr) return walk.source(id);
  if (page->txn_id() < walk.changed_from) return page->subtree_digest();
  if (depth > kMaxDigestDepth) return std::unexpected(StorageError::DatabaseCorrupted{});
  MerkleHash digest{};
  switch (page->page_type()) {
    case PageType::Branch: {
      const SharedPage hold = pages.shared(id);
      digest = ORV_TRY(branch_digest(pages, *hold, walk, depth));
      break;
    }
    case PageType::Leaf:
      if (const MerkleHash* known = walk.hashed != nullptr ? walk.hashed->find(id) : nullptr) {
        digest = *known;
      } else {
        digest = ORV_TRY(leaf_digest(*page, 0, page->cell_count(), {pages, walk.source}));
      }
      break;
    default:
      break;
  }
  Page* writable = pages.get_mut(id);
  if (writable == nullptr) unreachable(fmt::format("page {} left the page map while hashed", id));
  writable->set_subtree_digest(digest);
  return digest;
}

}  // namespace

bool is_zero_digest(const MerkleHash& digest) noexcept {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

Result<MerkleHash, StorageError> leaf_digest(const Page& leaf, std::size_t first, std::size_t end,
                                             const OverflowDigestContext& context) {
  // The fields of all cells go into one buffer and then into one hasher
  // update: the same bytes as one update per field, hashed many blocks at a
  // time. Cells of a leaf never hold more than the page's bytes plus, per
  // cell, its 7 bytes of lengths and type and, per overflow cell, its 28-byte
  // payload digest; the buffer keeps that size between calls.
  thread_local std::vector<std::uint8_t> input;
  std::size_t used = 0;
  struct Wipe {  // plaintext keys and values: wiped on every way out
    std::vector<std::uint8_t>& bytes;
    const std::size_t& used;
    ~Wipe() { secure_zero(bytes.data(), used); }
  } wipe{input, used};
  const std::size_t bound = kPageBodySize + (end - first) * (7 + kMerkleHashSize);
  if (input.size() < bound) {
    secure_zero(input.data(), input.size());
    input = std::vector<std::uint8_t>(bound);
  }
  // Only cells that overlap (a corrupt leaf) can pass the bound; the buffer
  // then grows, the old one wiped, and the digest stays what it would be.
  auto make_room = [&](std::size_t n) {
    std::vector<std::uint8_t> bigger(std::max(2 * input.size(), used + n));
    std::memcpy(bigger.data(), input.data(), used);
    secure_zero(input.data(), used);
    input.swap(bigger);
  };
  for (std::size_t i = first; i < end; ++i) {
    const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, i);
    const std::size_t k = cell.key.size();
    if (k > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(StorageError::DatabaseCorrupted{});
    }
    // A cell's fields go in as one record: 2 key length, key, 1 type, 4
    // length, then the value or the payload digest.
    const bool overflow = cell.value_type == ValueType::Overflow;
    MerkleHash payload{};
    std::uint32_t length = 0;
    if (overflow) {
      payload = ORV_TRY(head_payload_digest(cell, context));
      length = OverflowRef::decode(cell.value).total_length;
    } else if (cell.value.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(StorageError::DatabaseCorrupted{});
    } else {
      length = static_cast<std::uint32_t>(cell.value.size());
    }
    const std::span<const std::uint8_t> tail =
        overflow ? std::span<const std::uint8_t>(payload) : cell.value;
    const std::size_t record = 7 + k + tail.size();
    if (record > input.size() - used) [[unlikely]] make_room(record);
    std::uint8_t* out = input.data() + used;
    store_u16_le(out, static_cast<std::uint16_t>(k));
    if (k != 0) std::memcpy(out + 2, cell.key.data(), k);
    out[2 + k] = static_cast<std::uint8_t>(cell.value_type);
    store_u32_le(out + 3 + k, length);
    if (!tail.empty()) std::memcpy(out + 7 + k, tail.data(), tail.size());
    used += record;
  }
  Blake3Hasher hasher;
  hasher.update(std::span<const std::uint8_t>(input.data(), used));
  return truncate(hasher);
}

Result<MerkleHash, StorageError> tree_digest(PageMap& pages, PageId id, TxnId changed_from,
                                             const DigestSource& source,
                                             const LeafDigests* hashed) {
  return subtree(pages, id, Walk{changed_from, source, hashed}, 0);
}

Result<MerkleHash, StorageError> clean_page_digest(TxnManager& manager, PageId id) {
  DigestMemo& memo = manager.digest_memo();
  if (std::optional<MerkleHash> known = memo.find(id)) return *known;
  SharedPage body = manager.buffer_pool().cached(id);
  if (!body) body = ORV_TRY(read_page_direct(manager.page_io(), manager.cipher(), id));
  memo.remember(id, body->subtree_digest());
  return body->subtree_digest();
}

}  // namespace orvanta
