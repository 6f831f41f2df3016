/*
 * Builds a preset recall context limited to three kinds, with recency weighted zero.
 */
#include "mem/recall_context.h"

namespace orvanta::mem {

RecallContext RecallContext::agent_default() {
  RecallContext context;
  context.kinds = {"evidence", "fact", "reflection"};
  context.weights = FusionWeights{0.45f, 0.2f, 0.0f, 0.15f};
  return context;
}

}  // namespace orvanta::mem
