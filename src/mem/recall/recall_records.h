// The records that recall and the other read paths pass around: the recall
// request with its fusion weights and graph part, the candidate scored
// before fusion, and (unsealed_atom.h) the hit handed back to callers.
//
// Layer: mem. Candidates and hits carry stored (possibly decrypted) kind,
// text and payload, overwritten with zeros when the record is destroyed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edge_kind.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {

// Linear fusion weights. Each must be finite; they need not sum to 1 and may
// be zero or negative.
struct FusionWeights {
  float semantic = 0.45f;
  float keyword = 0.20f;
  float recency = 0.20f;
  float importance = 0.15f;
};

// The graph part of a recall request.
struct GraphExpand {
  std::vector<EdgeKind> edge_kinds;  // kinds followed; empty follows every kind
  std::uint64_t depth = 0;           // largest hop count; 0 expands nothing
  std::uint64_t max_nodes = 10000;   // node budget of one expansion (at most 100000)
};

// One recall request.
struct RecallQuery {
  std::optional<std::string> text;             // embedded when no vector is given
  std::optional<std::vector<float>> embedding;  // the query vector, used as given
  std::uint64_t k = 0;                          // ranked hits wanted
  std::vector<std::string> kinds;               // admitted kinds; empty admits all
  std::optional<sql::JsonValue> payload_filter;  // JSONB containment
  FusionWeights weights;
  std::optional<std::int64_t> as_of_micros;  // recency anchor; none = now (filters nothing)
  std::optional<GraphExpand> graph_expand;
  bool include_superseded = false;  // false drops atoms superseded by a live atom

  // The query with `new_kinds` in place of its kind list (empty: any kind).
  RecallQuery set_kinds(std::vector<std::string> new_kinds) && {
    kinds = std::move(new_kinds);
    return std::move(*this);
  }

  // The query with `filter` in place of its payload filter.
  RecallQuery set_payload_filter(sql::JsonValue filter) && {
    payload_filter = std::move(filter);
    return std::move(*this);
  }
};

// One candidate before fusion.
struct RecallCandidate : AtomTextFields {
  std::int64_t id = 0;
  float importance = 0;  // the stored score
  float confidence = 0;
  std::optional<float> distance;  // to the query vector; none without a vector
  float keyword = 0;              // raw BM25 score, 0 until the keyword leg runs
  std::int64_t created_at = 0;    // microseconds since the Unix epoch; 0 when NULL
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
  // Where a kept state counted this atom's words (KeptWords); UINT32_MAX
  // when it did not. A candidate that left its kind, text and payload in
  // that state has one.
  std::uint32_t kept_slot = UINT32_MAX;

  RecallCandidate() = default;
  RecallCandidate(RecallCandidate&&) noexcept = default;
  RecallCandidate& operator=(RecallCandidate&&) noexcept = default;
  RecallCandidate(const RecallCandidate&) = delete;
  RecallCandidate& operator=(const RecallCandidate&) = delete;
};

}  // namespace orvanta::mem
