// A depth-first walk over a committed tree through the page cache
// (transaction layer, internal). Each page is checked against the snapshot:
// id below the high-water mark (PageOutOfBounds), stored id and transaction id
// consistent (DatabaseCorrupted); a page met twice is DatabaseCorrupted, a page
// of another type than branch or leaf InvalidPageType. A branch pushes its
// cells' children in order and then its right child (unless 0xFFFFFFFF), so
// leaves are visited from the right-most to the left-most.
#pragma once

#include <functional>

#include "common/cancel_token.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class Page;
class TxnManager;
struct CommitSlot;

Result<void, StorageError> walk_committed_leaves(
    TxnManager& manager, const CommitSlot& snapshot, PageId root, const CancelTokenRef& token,
    const std::function<Result<void, StorageError>(const Page& leaf)>& visit);

}  // namespace orvanta
