// Eviction policies: which atoms of one region Memory::evict forgets. Only
// PurgeRegion reaches immutable atoms; every other policy selects among the
// mutable ones. Times are microseconds since the Unix epoch.
//
// Layer: mem. A policy is a plain value; the engine applies it as given
// (guards against purging live in the callers).
#pragma once

#include <cstdint>
#include <variant>

#include "sql/json/json_value.h"

namespace orvanta::mem {

struct EvictionPolicy {
  // Never accessed (by row or by recall since open), created more than
  // `older_than_micros` ago; the age must be positive.
  struct Stale {
    std::int64_t older_than_micros = 0;
  };
  // The least recently used, so that `keep_fraction` (in (0, 1]) of the
  // mutable atoms stays.
  struct Lru {
    float keep_fraction = 1.0f;
  };
  // expires_at set and not later than now.
  struct Expired {};
  // score below the first threshold and confidence below the second.
  struct LowImportance {
    float importance_threshold = 0.0f;
    float confidence_threshold = 0.0f;
  };
  // Every atom of the region, immutable ones included.
  struct PurgeRegion {};
  // Payload contains `predicate` (JSONB containment).
  struct PredicateMatch {
    sql::JsonValue predicate;
  };

  std::variant<Stale, Lru, Expired, LowImportance, PurgeRegion, PredicateMatch> rule;
};

}  // namespace orvanta::mem
