/*
 * Builds the agent's default recall modifiers and lays a context's set fields over the copy of one
 * request.
 */
#include "mem/recall/recall_context.h"

namespace orvanta::mem {

RecallContext RecallContext::agent_default() {
  RecallContext context;
  context.kinds = {"evidence", "fact", "reflection"};
  context.weights = FusionWeights{0.45f, 0.2f, 0.0f, 0.15f};
  return context;
}

RecallQuery RecallContext::overlay(RecallQuery query) const {
  query.weights = weights;
  // Copying an empty list would erase the request's own kind filter.
  if (!kinds.empty()) query.kinds = kinds;
  if (graph_expand) query.graph_expand = graph_expand;
  if (as_of_micros) query.as_of_micros = as_of_micros;
  if (payload_filter) query.payload_filter = payload_filter;
  return query;
}

}  // namespace orvanta::mem
