// The fork refusal that every road into an engine's files asks first: a
// forked process shares the parent's descriptors and side files, so a write
// there (a tombstone, an audit entry) would land in the parent's database,
// and a read would answer from state the parent may already have changed.
//
// Layer: core.
#pragma once

#include <cstdint>

#include "common/process_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

// ForkedProcess when the calling process is not `owner` (the opener's
// current_process_id()).
inline Result<void, StorageError> check_owner_process(std::int64_t owner) noexcept {
  if (current_process_id() == owner) return {};
  return std::unexpected(StorageError(StorageError::ForkedProcess{owner}));
}

}  // namespace orvanta
