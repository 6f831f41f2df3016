// The phases of the integrity check of one commit slot that follow the
// default tree (transaction layer, internal to the integrity check).
#pragma once

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

struct CommitSlot;
struct IntegrityWalkContext;

// The named-table tree, its table descriptors, name collisions, the slot's
// named-table directory and the tree of every named table.
Result<void, StorageError> check_named_tables(IntegrityWalkContext& ctx, const CommitSlot& slot);

// The pending-free chain starting at `head`.
Result<void, StorageError> check_pending_free_chain(IntegrityWalkContext& ctx, PageId head);

}  // namespace orvanta
