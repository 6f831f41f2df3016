// UnsealedAtom: the atom record every read path of the memory engine hands
// on (fetch, recall, maintenance), decrypted where the region is encrypted.
//
// Layer: mem. Its kind, text and payload are overwritten with zeros when the
// record is destroyed, moved-from copies included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mem/plaintext_wipe.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {

struct UnsealedAtom {
  std::int64_t id = 0;
  std::string kind;
  std::string text;      // text_content; empty when NULL
  float importance = 0;  // the stored score
  float confidence = 0;
  std::optional<float> relevance;            // fused or reranked score (recall)
  std::optional<float> distance;             // semantic distance (recall)
  std::optional<std::uint64_t> graph_depth;  // hops, for hits added by graph expansion
  std::int64_t created_at = 0;               // microseconds since the Unix epoch
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
  sql::JsonValue payload;

  UnsealedAtom() = default;
  UnsealedAtom(UnsealedAtom&&) noexcept = default;
  UnsealedAtom& operator=(UnsealedAtom&& other) noexcept {
    wipe();
    id = other.id;
    kind = std::move(other.kind);
    text = std::move(other.text);
    importance = other.importance;
    confidence = other.confidence;
    relevance = other.relevance;
    distance = other.distance;
    graph_depth = other.graph_depth;
    created_at = other.created_at;
    expires_at = other.expires_at;
    immutable = other.immutable;
    payload = std::move(other.payload);
    return *this;
  }
  UnsealedAtom(const UnsealedAtom&) = default;
  UnsealedAtom& operator=(const UnsealedAtom&) = delete;
  ~UnsealedAtom() { wipe(); }

  void wipe() noexcept {
    wipe_string(kind);
    wipe_string(text);
    wipe_json(payload);
  }
};

}  // namespace orvanta::mem
