// The per-row step of building a sealed region's ANN index for persisting:
// each live sealed row's vector is opened and becomes one point of the
// filtered index, its atom kind the single filter attribute, coded as a
// small dense integer in order of first occurrence.
//
// Layer: mem. The state belongs to one build on one thread; the vectors it
// collects are wiped with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "crypto/secret_key.h"
#include "mem/memory_error.h"
#include "vector/ann_index.h"

namespace orvanta::mem {

struct AtomKeyEntry;

struct SealedPointBuild {
  explicit SealedPointBuild(KeyView wrap_key) : atom_wrap_key(wrap_key) {}

  KeyView atom_wrap_key;  // the region's; outlives the build
  std::unordered_map<std::string, std::uint32_t> kind_codes;  // 0, 1, 2, ... by first sight
  std::vector<vector::AnnBuildRow> points;                    // in row order
};

// Opens the row's vector with its wrapped atom key and appends the point
// (vector, atom id, [kind code]); true to go on with the next row. A row
// that does not open (tampered blob, key that does not unwrap) ends the
// build with that error and adds nothing.
Result<bool, MemoryError> collect_sealed_point(SealedPointBuild& build, std::int64_t atom_id,
                                               std::string_view kind,
                                               std::span<const std::uint8_t> sealed,
                                               const AtomKeyEntry& key);

}  // namespace orvanta::mem
