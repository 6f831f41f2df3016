// Relabelling a region's model: the remedy when its vectors are right and
// only the model id it records is wrong. Nothing but memory_regions.model_id
// changes; dimension, metric, keys and vectors stay as they are.
//
// Layer: mem.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::mem {

// Stores the validated (trimmed) `model_id` on the region named `name`
// (folded to ASCII lower case) under the key-lifecycle lock. Refused while
// the region has users or carries a re-embed mark of either phase. When the
// id changes, every engine over the database drops its attachment of the
// region, so the next use must attach with an embedder of the new id; the
// same id is written again and nobody is told.
Result<void, MemoryError> reclassify_region(const std::shared_ptr<DatabaseCore>& core,
                                            std::string_view name, std::string_view model_id);

}  // namespace orvanta::mem
