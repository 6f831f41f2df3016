// Whether the TBB pool has threads besides the caller's: more than one core,
// and the pool's parallelism not limited to one. Work handed to the pool
// without them would wait for the caller, so it is done inline instead.
//
// Layer: txn.
#pragma once

namespace orvanta {

bool pool_has_threads() noexcept;

}  // namespace orvanta
