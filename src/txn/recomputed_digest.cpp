/*
 * Streams a page's logical content through one BLAKE3 hasher and returns the digest. Field widths,
 * byte order and cell order are all part of the result, so changing any of them changes every leaf
 * digest.
 */
#include "txn/recomputed_digest.h"

#include <array>

#include "common/endian.h"
#include "common/internal_error.h"
#include "crypto/blake3_hash.h"

namespace orvanta {
namespace {

MerkleHash recomputed_truncate(const Blake3Hasher& hasher) {
  MerkleHash out{};
  hasher.finalize(out);
  return out;
}

}  // namespace

MerkleHash recompute_leaf_digest(const Page& page, std::span<const LeafCellRef> cells,
                                 std::span<const MerkleHash> payloads) {
  Blake3Hasher hasher;
  std::array<std::uint8_t, 4> field{};
  std::size_t next_payload = 0;
  for (const LeafCellRef& cell : cells) {
    // The length goes ahead of the key to mark where the key ends: a key of 3 bytes is preceded by
    // 03 00.
    store_u16_le(field.data(), cell.key_length);
    hasher.update(std::span<const std::uint8_t>(field.data(), 2));
    hasher.update(cell.key(page));
    field[0] = static_cast<std::uint8_t>(cell.value_type);
    hasher.update(std::span<const std::uint8_t>(field.data(), 1));
    if (cell.value_type == ValueType::Overflow) {
      // Guards both the index into `payloads` and the subspan below, which reads up to byte 8 of
      // the value.
      if (next_payload == payloads.size() || cell.value_length < kOverflowRefSize) {
        unreachable("an overflow cell without its payload digest reached the leaf digest");
      }
      // The reference's total length (bytes 4..8 of the value), then the digest.
      hasher.update(cell.value(page).subspan(4, 4));
      // Advances on Overflow cells only, so the second such cell takes payloads[1] whatever its
      // slot.
      hasher.update(payloads[next_payload++]);
      continue;
    }
    store_u32_le(field.data(), cell.value_length);
    hasher.update(field);
    hasher.update(cell.value(page));
  }
  return recomputed_truncate(hasher);
}

MerkleHash recompute_branch_digest(std::span<const MerkleHash> children) {
  Blake3Hasher hasher;
  for (const MerkleHash& child : children) hasher.update(child);
  return recomputed_truncate(hasher);
}

}  // namespace orvanta
