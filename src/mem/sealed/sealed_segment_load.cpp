#include "mem/sealed/sealed_segment_load.h"

#include "mem/sealed/sealed_window.h"
#include "mem/sealed/segment_binding.h"

namespace orvanta::mem {

Result<SegmentLoad, MemoryError> load_sealed_segment(const SealedWindowRequest&,
                                                     const SegmentKeyBinding&) {
  return SegmentLoad{};
}

}  // namespace orvanta::mem
