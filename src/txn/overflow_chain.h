// Overflow chains: values longer than 1920 bytes, stored outside their leaf
// (transaction layer).
//
// Chain layout: ceil(total_length / 8092) overflow pages (page type 3). Page k
// (from 1) holds value bytes (k-1)*8092 .. min(total_length, k*8092) as its
// data; its next-page field names page k+1, 0 on the last page. The first page
// carries the payload digest (overflow_digest.h) in bytes 36..64. The leaf
// cell holds the 8-byte OverflowRef (page/overflow_page.h) with value type
// Overflow. A chain is never changed in place: replacing or deleting the value
// frees the whole chain and a new value gets a new chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/cancel_token.h"
#include "common/page_id.h"
#include "common/read_budget.h"
#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"

namespace orvanta {

class Page;

// Makes a page available in the caller's page source (loading it when needed).
using ChainFetch = std::function<Result<void, StorageError>(PageId)>;
// The body of an available page, or null.
using ChainLookup = std::function<const Page*(PageId)>;

// Reads a chain from pages that come already decrypted and checked. Charges
// the read budget with the declared length first; bounds the pages read by the
// declared length. Does not verify the payload digest.
Result<SecretBuffer, StorageError> read_overflow_chain(const ChainFetch& fetch,
                                                       const ChainLookup& lookup,
                                                       PageId first_page,
                                                       std::uint32_t total_length,
                                                       const CancelTokenRef& token,
                                                       const ReadBudgetRef& budget);

}  // namespace orvanta
