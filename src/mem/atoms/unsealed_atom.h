// UnsealedAtom: the atom record every read path of the memory engine hands
// on (fetch, recall, maintenance), decrypted where the region is encrypted.
//
// Layer: mem. Its kind, text and payload are overwritten with zeros when the
// record is destroyed, moved-from copies included, unless the record holds
// plaintext the SQL layer frees unwiped (wipe_on_release).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mem/plaintext_wipe.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {

// The stored (possibly decrypted) kind, text and payload of an atom record,
// overwritten with zeros when replaced or destroyed, moved-from copies
// included, unless `wipe_on_release` was cleared.
struct AtomTextFields {
  std::string kind;
  std::string text;  // text_content; empty when NULL
  sql::JsonValue payload;
  // Cleared for plaintext that the SQL layer's rows also held and freed
  // without wiping (a plaintext region's stored columns): zeroing this copy
  // would hide nothing. wipe() itself always wipes.
  bool wipe_on_release = true;

  AtomTextFields() = default;
  AtomTextFields(AtomTextFields&&) noexcept = default;
  AtomTextFields(const AtomTextFields&) = default;
  AtomTextFields& operator=(AtomTextFields&& other) noexcept {
    if (wipe_on_release) wipe();
    kind = std::move(other.kind);
    text = std::move(other.text);
    payload = std::move(other.payload);
    wipe_on_release = other.wipe_on_release;
    return *this;
  }
  AtomTextFields& operator=(const AtomTextFields&) = delete;
  ~AtomTextFields() {
    if (wipe_on_release) wipe();
  }

  void wipe() noexcept {
    wipe_string(kind);
    wipe_string(text);
    wipe_json(payload);
  }
};

struct UnsealedAtom : AtomTextFields {
  std::int64_t id = 0;
  float importance = 0;  // the stored score
  float confidence = 0;
  std::optional<float> relevance;            // fused or reranked score (recall)
  std::optional<float> distance;             // semantic distance (recall)
  std::optional<std::uint64_t> graph_depth;  // hops, for hits added by graph expansion
  std::int64_t created_at = 0;               // microseconds since the Unix epoch
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
};

}  // namespace orvanta::mem
