// RecallContext: the agent's always-on recall modifiers, applied to the
// context recall of every task turn. A field that is unset (absent, or an
// empty kind list) leaves the recall request's own setting alone; the weights
// are always set.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mem/recall/recall_records.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {

struct RecallContext {
  std::optional<std::int64_t> as_of_micros;     // recency anchor, µs since the Unix epoch
  std::vector<std::string> kinds;               // atom kinds admitted; empty: unset
  std::optional<GraphExpand> graph_expand;
  std::optional<sql::JsonValue> payload_filter;  // JSON containment filter
  FusionWeights weights;

  // Kinds "evidence", "fact", "reflection"; weights 0.45 / 0.2 / 0.0 / 0.15
  // (no recency: an agent's context is chosen by meaning, not by age); the
  // other modifiers unset.
  static RecallContext agent_default();

  // `query` with this context applied: the weights always, then the kinds,
  // graph expansion, as-of anchor and payload filter each only when set;
  // text, vector, k and include_superseded stay the query's.
  RecallQuery overlay(RecallQuery query) const;
};

}  // namespace orvanta::mem
