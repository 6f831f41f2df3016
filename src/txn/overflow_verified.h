// The verified overflow reader (transaction layer): reads a chain straight
// from the file of a committed snapshot, verifying every page (MAC, checksum,
// page id, transaction id, type) and, at the end, the payload digest stored in
// the head page (overflow_digest.h). It bypasses the page cache, so a large
// value read by a read transaction does not evict cached pages.
#pragma once

#include <cstdint>

#include "common/cancel_token.h"
#include "common/page_id.h"
#include "common/read_budget.h"
#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"
#include "io/commit_slot.h"

namespace orvanta {

class PageIo;
class PageCipher;

// What the reader takes from the snapshot it reads.
struct VerifiedChainSnapshot {
  PageIo& io;
  const PageCipher& cipher;
  std::uint32_t high_water_mark;  // pages at or above it are PageOutOfBounds
  std::uint64_t txn_id;           // pages stamped above it are DatabaseCorrupted
  MerkleScheme merkle_scheme;     // Maintained: a head without a digest is corrupt
  const CancelTokenRef& token;
  const ReadBudgetRef& budget;
};

Result<SecretBuffer, StorageError> read_overflow_verified(const VerifiedChainSnapshot& snapshot,
                                                          PageId first_page,
                                                          std::uint32_t total_length);

}  // namespace orvanta
