/*
 * Reads an overflow chain page by page from the file, copying and hashing the data in the same
 * pass. chain_page checks that each page belongs to the snapshot, the loop in
 * read_overflow_verified holds the chain to its declared length, and check_digest compares the
 * final hash with the one kept in the head. The buffer is returned only after all of these have
 * passed, so no caller sees partial data.
 */
#include "txn/overflow_verified.h"

#include <fmt/core.h>
#include <openssl/crypto.h>

#include <unordered_set>

#include "buffer/page_id_hash.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "txn/direct_page_read.h"
#include "txn/merkle_digest.h"
#include "txn/overflow_digest.h"

namespace orvanta {
namespace {

constexpr std::uint64_t kPageData = kOverflowPageCapacity;  // 8092

StorageError corrupt(std::string detail) {
  return StorageError::CorruptOverflowChain{std::move(detail)};
}

// One chain page read from the file and checked against the snapshot.
Result<SharedPage, StorageError> chain_page(const VerifiedChainSnapshot& s, PageId id) {
  // Tested before the read, so an id outside the snapshot never reaches the file.
  if (id >= s.high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
  SharedPage page = ORV_TRY(read_page_direct(s.io, s.cipher, id));
  // The id stored in the page must match the one asked for, which catches a page found in the
  // wrong place. A transaction id above the snapshot's means the page was stamped after the
  // snapshot was taken.
  if (page->page_id() != id || page->txn_id() > s.txn_id) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  if (page->page_type() != PageType::Overflow) {
    return std::unexpected(
        StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
  }
  return page;
}

// A zero digest means none was stored. That is corruption under Maintained, while under another
// scheme the payload is accepted without a comparison.
Result<void, StorageError> check_digest(const VerifiedChainSnapshot& s, PageId first,
                                        const MerkleHash& stored, const MerkleHash& computed) {
  if (is_zero_digest(stored)) {
    if (s.merkle_scheme == MerkleScheme::Maintained) {
      return std::unexpected(corrupt(fmt::format(
          "overflow head {} is missing its logical payload digest", page_id_display(first))));
    }
    return {};
  }
  // CRYPTO_memcmp takes the same time wherever the digests differ.
  if (CRYPTO_memcmp(stored.data(), computed.data(), stored.size()) != 0) {
    return std::unexpected(corrupt(fmt::format(
        "overflow head {} payload digest does not match its contents", page_id_display(first))));
  }
  return {};
}

}  // namespace

Result<SecretBuffer, StorageError> read_overflow_verified(const VerifiedChainSnapshot& s,
                                                          PageId first,
                                                          std::uint32_t total_length) {
  const std::uint64_t n = total_length;
  if (cancel_requested(s.token)) return std::unexpected(StorageError::Interrupted{});
  if (n > kMaxOverflowLength) {
    return std::unexpected(
        corrupt(fmt::format("declared length {} exceeds maximum {}", n, kMaxOverflowLength)));
  }
  ORV_CHECK(charge_read_budget(s.budget, n));
  if (s.merkle_scheme == MerkleScheme::Unrecognised) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  // 0 marks the end of a chain, so the loop would not run at all, and a length of 0 would get past
  // the length check without any page having been read.
  if (first == 0) {
    return std::unexpected(corrupt("overflow reference has an invalid first page or length"));
  }
  OverflowDigest digest(total_length);
  // 10000 bytes allow two pages, and an empty payload allows one for the head that holds the
  // digest.
  std::uint64_t left = n == 0 ? 1 : (n + kPageData - 1) / kPageData;
  std::uint64_t read = 0;
  SecretBuffer out(static_cast<std::size_t>(n));
  std::unordered_set<PageId, PageIdHash> visited;
  MerkleHash stored{};
  for (PageId id = first; id != 0;) {
    if (cancel_requested(s.token)) return std::unexpected(StorageError::Interrupted{});
    // The page count alone would also end a loop, but this test comes first and reports it as a
    // cycle.
    if (!visited.insert(id).second) {
      return std::unexpected(corrupt(fmt::format("overflow chain beginning at {} contains a cycle",
                                                 page_id_display(first))));
    }
    const SharedPage page = ORV_TRY(chain_page(s, id));
    const std::uint32_t d = load_u32_le(page->data() + kOverflowDataLengthOffset);
    if (d > kPageData) {
      return std::unexpected(
          corrupt(fmt::format("overflow page {} declares {} bytes", page_id_display(id), d)));
    }
    // Checked after the page was read, so a surplus page that is itself damaged reports its own
    // error instead.
    if (left == 0) {
      return std::unexpected(corrupt(fmt::format(
          "overflow chain beginning at {} has too many pages", page_id_display(first))));
    }
    if (id == first) stored = page->subtree_digest();
    // Keeps the copy below inside out; read is at most n, so the subtraction cannot wrap.
    if (d > n - read) {
      return std::unexpected(corrupt(fmt::format("overflow chain beginning at {} stores {} bytes, expected {}",
                                                 page_id_display(first), read + d, n)));
    }
    const auto data = overflow::page_data(*page);
    digest.update(data);
    std::copy(data.begin(), data.end(), out.data() + read);
    read += d;
    --left;
    id = page->next_page();
  }
  if (cancel_requested(s.token)) return std::unexpected(StorageError::Interrupted{});
  // A chain that ends early is reported by its length here, before the digest is compared.
  if (read != n) {
    return std::unexpected(corrupt(fmt::format("overflow chain beginning at {} stores {} bytes, expected {}",
                                               page_id_display(first), read, n)));
  }
  ORV_CHECK(check_digest(s, first, stored, digest.finish()));
  return out;
}

}  // namespace orvanta
