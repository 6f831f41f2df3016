// AnnSegment (layer vector): the persisted byte image of an AnnIndex, seven
// tagged sections back to back, each framed as tag (u8), payload length
// (u64 LE), payload, BLAKE3-256 of the payload. Tags in order: 1 graph, 3 sq8,
// 4 binary, 5 tree, 6 ids, 7 attrs, 8 vectors. No header: containers carry the
// version and the configuration fingerprint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ann/binary_codes.h"
#include "ann/build_params.h"
#include "ann/neighbor_graph.h"
#include "ann/palix_error.h"
#include "ann/partition.h"
#include "ann/sq8.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "common/wiping_vector.h"

namespace orvanta::vector {

class AnnIndex;

struct SegmentError {
  enum class Kind : std::uint8_t {
    Palix,
    Truncated,
    TagMismatch,
    ChecksumMismatch,
    UnknownMetric,
    VectorsLength,
    RehydrationCount,
    Inconsistent,
    CountExceedsPayload,
    ValueOutOfRange,
    AllocationFailed,
    TrailingData,
    DuplicateRowId,
    SnapshotMaxMismatch,
    Cancelled,
    OutOfMemory,
  };
  Kind kind;
  ann::PalixError palix{};  // Palix
  std::string place{};      // place, section name or fixed text
  std::uint64_t a = 0;      // first numeric payload
  std::uint64_t b = 0;      // second numeric payload

  std::string display() const;
  bool operator==(const SegmentError&) const = default;
};

struct AnnSegmentParts {
  ann::NeighborGraph graph;
  ann::Sq8Codes sq8;
  ann::BinaryCodes binary;
  ann::Partition partition;
  std::vector<std::uint32_t> medoids;
  std::vector<std::uint32_t> point_cell;
  std::vector<std::uint32_t> original_ids;
  std::vector<std::uint64_t> row_ids;
  ann::AttributeColumns attributes;
  WipingVector<float> vectors;  // wiped when the parts are dropped
  std::uint64_t max_row_id = 0;
  std::uint64_t n = 0;
  std::uint32_t global_medoid = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;
};

// Exact encoded length of an index (the sum of the seven frames).
Result<std::size_t, SegmentError> ann_segment_length(const AnnIndex& index,
                                                     const CancelTokenRef& token);

// Takes the segment's bytes in order, a piece at a time (a piece is valid only
// during the call); false stops the encoding.
using SegmentSink = std::function<bool(std::span<const std::uint8_t>)>;

// The bytes encode_ann_segment returns, handed to `sink` without an image of
// the whole segment; false when the sink stopped it.
Result<bool, SegmentError> stream_ann_segment(const AnnIndex& index, const CancelTokenRef& token,
                                              const SegmentSink& sink);

Result<WipingVector<std::uint8_t>, SegmentError> encode_ann_segment(const AnnIndex& index,
                                                                    const CancelTokenRef& token);

Result<AnnSegmentParts, SegmentError> decode_ann_segment(std::span<const std::uint8_t> bytes,
                                                         const CancelTokenRef& token);

// BLAKE3-256 over the configuration, behind a fixed 24-byte label.
std::array<std::uint8_t, 32> ann_config_fingerprint(const ann::PalixBuildParams& params);

// BLAKE3-256 fed 65536 bytes per step; with a token, polled at the start,
// before each step and after the last. `progress` grows by the bytes hashed,
// saturating.
Result<std::array<std::uint8_t, 32>, SegmentError> blake3_hash_cancellable(
    std::span<const std::uint8_t> bytes, const CancelTokenRef& token, std::uint64_t& progress);

}  // namespace orvanta::vector
