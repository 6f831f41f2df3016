// The distance of an opened atom ranked outside the index (an atom newer
// than the index, or every atom while no index exists): the one the index
// reports for its points, bit for bit, so that such an atom compares with
// the index's hits, and a recall answers alike, whichever road ranks it.
//
// Layer: mem. One measure serves one thread (it normalises rows in its own
// scratch); the query it is made for must outlive it.
#pragma once

#include <optional>
#include <span>

#include "common/result.h"
#include "mem/embedding_metric.h"
#include "mem/memory_error.h"
#include "vector/ann_index.h"

namespace orvanta::mem {

class RowDistance {
 public:
  RowDistance(EmbeddingMetric metric, std::span<const float> query);

  // None under cosine with a zero norm on either side; "vector distance is
  // outside the finite f32 range" when not finite. A row whose length is not
  // the query's (no index holds one) is measured over the common prefix, in
  // double precision.
  Result<std::optional<float>, MemoryError> operator()(std::span<const float> row);

 private:
  EmbeddingMetric metric_;
  std::span<const float> query_;
  vector::AnnPointDistance measure_;
};

}  // namespace orvanta::mem
