/*
 * Builds page bodies, either by value or in counted blocks from the page allocator, and handles
 * the header parts that need more than a one-field load or store. Both ways of making a fresh page
 * stamp the same header onto a zeroed body.
 */
#include "page/page.h"

#include <cstring>

#include "page/page_arena.h"
#include "page/xxh64.h"

namespace orvanta {

// The body must still be all zeros: right_child and the subtree digest are not written here, yet
// the checksum covers them.
void Page::stamp_fresh(PageId page_id, PageType page_type, TxnId txn_id) noexcept {
  set_page_id(page_id);
  set_page_type(page_type);
  set_txn_id(txn_id);
  set_cell_count(0);
  set_cell_area_start(static_cast<std::uint16_t>(kPageBodySize));
  // An empty page has the whole body less its header free: 8160 - 64 = 8096.
  set_free_space(static_cast<std::uint16_t>(kPageUsableSpace));
  // Comes last because it hashes the fields set above.
  set_checksum(compute_checksum());
}

Page Page::create(PageId page_id, PageType page_type, TxnId txn_id) noexcept {
  Page page;
  page.stamp_fresh(page_id, page_type, txn_id);
  return page;
}

std::shared_ptr<Page> Page::shared_zero() { return std::allocate_shared<Page>(PageBlockAllocator<Page>()); }

std::shared_ptr<Page> Page::shared_copy(const Page& body) {
  return std::allocate_shared<Page>(PageBlockAllocator<Page>(), body);
}

std::shared_ptr<Page> Page::create_shared(PageId page_id, PageType page_type, TxnId txn_id) {
  auto page = shared_zero();
  page->stamp_fresh(page_id, page_type, txn_id);
  return page;
}

MerkleHash Page::subtree_digest() const noexcept {
  MerkleHash digest;
  std::memcpy(digest.data(), at(kSubtreeDigestOffset), digest.size());
  return digest;
}

void Page::set_subtree_digest(const MerkleHash& digest) noexcept {
  std::memcpy(at(kSubtreeDigestOffset), digest.data(), digest.size());
}

PageHeader Page::header() const noexcept {
  PageHeader h;
  h.checksum = checksum();
  h.page_id = page_id();
  h.page_type = page_type();
  h.txn_id = txn_id();
  h.cell_count = cell_count();
  h.cell_area_start = cell_area_start();
  h.free_space = free_space();
  h.right_child = right_child();
  h.subtree_digest = subtree_digest();
  return h;
}

std::uint64_t Page::compute_checksum() const noexcept {
  // Hashing starts after the checksum field, so storing the result does not change what a later
  // call computes.
  return xxh64(bytes().subspan<kChecksummedFrom>(), 0);
}

}  // namespace orvanta
