// The plaintext image of a persisted sealed ANN segment (what is sealed
// under the segment key), integers little-endian:
//
//   OFFSET   SIZE   CONTENT
//   0        32     content fingerprint of the rows it was built from
//   32       32     build-configuration fingerprint of the vector layer
//   64       4      kind count b (at least 1 when read)
//   68       ...    b entries in ascending code: name length L (u32), L
//                   bytes of UTF-8 name, code (u32); codes 0, 1, 2, ...
//   then     rest   the vector layer's ANN segment of the built index, one
//                   attribute (the kind code) per point
//
// Layer: mem. The image holds decrypted kinds and vectors: it lives in
// wiping buffers, and decoded kind names are wiped with their table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/wiping_vector.h"
#include "mem/memory_error.h"
#include "vector/segment.h"

namespace orvanta::vector {
class AnnIndex;
}

namespace orvanta::mem {

using SegmentKindCodes = std::unordered_map<std::string, std::uint32_t>;

// The decoded image: both fingerprints, the kind table and the index parts.
struct SegmentPlaintext {
  std::array<std::uint8_t, 32> content_fingerprint{};
  std::array<std::uint8_t, 32> config_fingerprint{};
  SegmentKindCodes kind_codes;
  vector::AnnSegmentParts parts;

  SegmentPlaintext() = default;
  SegmentPlaintext(SegmentPlaintext&&) noexcept = default;
  SegmentPlaintext& operator=(SegmentPlaintext&&) = delete;
  SegmentPlaintext(const SegmentPlaintext&) = delete;
  ~SegmentPlaintext();
};

// The configuration fingerprint of the vector layer's default build with
// the index's metric.
std::array<std::uint8_t, 32> segment_config_fingerprint(vector::AnnMetric metric);

// The image of `index` with its kind table; cancellation is tested before
// the encoding and between kind entries.
Result<WipingVector<std::uint8_t>, MemoryError> encode_segment_plaintext(
    const std::array<std::uint8_t, 32>& content_fingerprint, const SegmentKindCodes& kind_codes,
    const vector::AnnIndex& index, const CancelTokenRef& cancel);

// The decoded image; none when its header or kind table is malformed (too
// short, no kinds, a name that does not fit or is not UTF-8, codes out of
// order, a repeated name) or a point's kind code is out of range. Vector
// layer errors, cancellation (Cancelled) included, are returned unchanged.
Result<std::optional<SegmentPlaintext>, vector::SegmentError> decode_segment_plaintext(
    std::span<const std::uint8_t> bytes, const CancelTokenRef& cancel);

// The memory error of a vector-layer segment error: cancellation is the
// interrupted error, an allocation failure "ANN segment allocation failed in
// {}", any other "ANN segment operation failed: {}".
MemoryError segment_error(const vector::SegmentError& error);

}  // namespace orvanta::mem
