// Loading an encrypted region's persisted sealed ANN segment into a cache
// state, instead of rebuilding one from a scan.
//
// Layer: mem. Runs under the caller's key-lifecycle lock and the region's
// cache cell write lock. The segment key, the content keys, the segment
// plaintext and the vectors live in wiping buffers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta::mem {

class SealedAnnCache;
struct SealedWindowRequest;
struct SegmentKeyBinding;

// A loaded state, or the reason the segment cannot serve (the caller
// retires it and rebuilds). Neither: the segment was left alone.
struct SegmentLoad {
  std::unique_ptr<SealedAnnCache> state;
  std::optional<std::string> refusal;
};

Result<SegmentLoad, MemoryError> load_sealed_segment(const SealedWindowRequest& request,
                                                     const SegmentKeyBinding& binding);

}  // namespace orvanta::mem
