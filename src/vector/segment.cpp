/*
 * Turns an AnnIndex into a flat byte segment and back, and hashes build parameters into a
 * fingerprint. A segment is seven frames in a fixed order, each a tag, a payload length, the
 * payload and its BLAKE3 digest. Writing walks the index twice through the same routine, first to
 * learn the frame lengths and then to feed the sink. Decoding reads the frames in the same order,
 * checks that the sections agree with one another, and only then passes the arrays to the palix
 * validators. The cancel token is polled throughout, so long work ends with Cancelled.
 */
#include "vector/segment.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ann/fallible_alloc.h"
#include "common/byte_cursor.h"
#include "common/endian.h"
#include "common/internal_error.h"
#include "crypto/blake3_hash.h"
#include "vector/ann_index.h"

namespace orvanta::vector {

// Encoder::list and PayloadReader::values move whole arrays as raw bytes with no swapping, so a
// big-endian build would write and read reversed values.
static_assert(std::endian::native == std::endian::little,
              "segment lists are copied as little-endian memory images");

namespace {

using Kind = SegmentError::Kind;
using Digest = std::array<std::uint8_t, 32>;

// Bytes a frame adds around its payload: 1 for the tag, 8 for the length and 32 for the digest, 41
// in all.
constexpr std::size_t kFrameBytes = 1 + 8 + 32;
// Bytes hashed between two polls of the cancel token, which bounds how long a cancel waits during
// hashing.
constexpr std::size_t kHashStep = 65536;
constexpr std::size_t kCopyStep = 65536;  // bytes per decoder copy step

// These values are stored in the segment, so changing one makes existing segments fail with
// TagMismatch. No frame here uses 2.
constexpr std::uint8_t kTagGraph = 1, kTagSq8 = 3, kTagBinary = 4, kTagTree = 5, kTagIds = 6,
                       kTagAttrs = 7, kTagVectors = 8;

// The meaning of `a` and `b` depends on the kind; SegmentError::display shows how each pair is
// read, for example expected then found tag for TagMismatch.
SegmentError err(Kind kind, std::string place = {}, std::uint64_t a = 0, std::uint64_t b = 0) {
  return SegmentError{kind, {}, std::move(place), a, b};
}
SegmentError cancelled() { return err(Kind::Cancelled); }
SegmentError inconsistent(const char* text) { return err(Kind::Inconsistent, text); }

bool tripped(const CancelTokenRef& token) { return cancel_requested(token); }

// --- length -------------------------------------------------------------

struct Checked {
  // Holds the wrapped sum after an overflow, so it may be used only while `overflow` is false.
  std::size_t v = 0;
  // Sticky: once set, no later addition clears it, so callers can add many terms and test once at
  // the end.
  bool overflow = false;
  void add(std::size_t x) { overflow |= __builtin_add_overflow(v, x, &v); }
  void add_mul(std::size_t count, std::size_t width) {
    std::size_t p = 0;
    // The product can wrap even when the sum would not, so it is checked separately before it is
    // added.
    overflow |= __builtin_mul_overflow(count, width, &p);
    add(p);
  }
};

// --- encoder --------------------------------------------------------------

// Runs twice over the index: measuring, it only counts each frame's payload
// length; writing, it hands every byte in order to the sink, each frame's
// length (from the measuring run) before its payload and the payload's
// BLAKE3 after it, so that no image of the whole segment is ever held.
class Encoder {
 public:
  // Measuring: the frame lengths go into `lengths`.
  Encoder(std::vector<std::uint64_t>& lengths, const CancelTokenRef& token)
      : lengths_(lengths), token_(token) {}
  // Writing with the lengths a measuring run found.
  Encoder(std::vector<std::uint64_t>& lengths, const SegmentSink& sink, const CancelTokenRef& token)
      : lengths_(lengths), sink_(&sink), token_(token) {}

  // Starts a frame in either run. The tag and length go out as non-payload bytes, so they are
  // neither counted nor hashed, and the hasher starts afresh once they are out.
  void begin(std::uint8_t tag) {
    count_ = 0;
    if (sink_ == nullptr) return;
    // The writing run takes its length from the measuring run, so both must open the same number
    // of frames.
    if (frame_ >= lengths_.size()) unreachable("segment frame written that was never measured");
    std::uint8_t head[9];
    head[0] = tag;
    store_u64_le(head + 1, lengths_[frame_]);
    put(head, false);
    hasher_ = Blake3Hasher();
  }
  // Closes a frame: the measuring run records the counted length, the writing run compares its
  // count with that record and then emits the digest.
  Result<void, SegmentError> end() {
    if (tripped(token_)) return std::unexpected(cancelled());
    if (sink_ == nullptr) {
      lengths_.push_back(count_);
      return {};
    }
    // The length went to the sink before the payload, so it can no longer be corrected here; the
    // index must therefore not change between the two runs.
    if (count_ != lengths_[frame_]) unreachable("segment frame length differs between the two runs");
    ++frame_;
    const Digest d = hasher_.finalize();
    // Sent as non-payload so that the digest does not count towards the frame's length.
    put(d, false);
    return {};
  }
  void u8(std::uint8_t v) { put(std::span<const std::uint8_t>(&v, 1), true); }
  void u16(std::uint16_t v) {
    std::uint8_t b[2];
    store_u16_le(b, v);
    put(b, true);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    store_u64_le(b, v);
    put(b, true);
  }

  // count, then the values in steps of `step`, polling before each step.
  template <class T>
  Result<void, SegmentError> list(std::span<const T> values, std::size_t step) {
    // The count is written even for an empty list, so a list costs at least 8 bytes; the decoder's
    // limits on cell and column counts rest on this.
    u64(values.size());
    for (std::size_t at = 0; at < values.size(); at += step) {
      if (tripped(token_)) return std::unexpected(cancelled());
      // `step` counts elements, not bytes. With 20000 values and a step of 16384 the loop puts
      // 16384 and then 3616.
      const std::size_t n = std::min(step, values.size() - at);
      put({reinterpret_cast<const std::uint8_t*>(values.data() + at), n * sizeof(T)}, true);
    }
    return {};
  }

  // False once the sink asked to stop (nothing more is handed to it).
  bool stopped() const noexcept { return stopped_; }

 private:
  // Every output byte passes through here. Payload is counted before the early return, so the
  // count stays right while measuring and also after the sink has stopped, and the length check in
  // end() still holds.
  void put(std::span<const std::uint8_t> bytes, bool payload) {
    if (payload) count_ += bytes.size();
    if (sink_ == nullptr || stopped_) return;
    if (payload) hasher_.update(bytes);
    // A sink returning false ends delivery, not the walk: the remaining calls run through without
    // output and the caller learns of it from stopped().
    stopped_ = !(*sink_)(bytes);
  }

  // Filled by the measuring encoder and read by the writing one; the caller owns it and must keep
  // it alive across both.
  std::vector<std::uint64_t>& lengths_;
  // Null marks the measuring run.
  const SegmentSink* sink_ = nullptr;
  const CancelTokenRef& token_;
  // Index of the frame being written; it advances only in the writing run.
  std::size_t frame_ = 0;
  std::uint64_t count_ = 0;
  Blake3Hasher hasher_;
  bool stopped_ = false;
};

// Elements per encoder step: 16384 four-byte or 8192 eight-byte values both come to 65536 bytes
// between polls.
constexpr std::size_t kStep4 = 16384;
constexpr std::size_t kStep8 = 8192;

// Views a container's storage without copying, so the container must outlive the span.
template <class T>
std::span<const T> as_span(const auto& v) {
  return {v.data(), v.size()};
}

// Defines the segment's layout for both encoder runs. A field added, removed or reordered here
// needs the same change in decode_ann_segment and in the sizes summed by ann_segment_length.
Result<void, SegmentError> write_all(Encoder& e, const AnnIndex& index) {
  const ann::PalixIndex& ix = index.index();
  e.begin(kTagGraph);
  e.u64(ix.graph.len);
  ORV_CHECK(e.list<std::uint32_t>(ix.graph.offsets, kStep4));
  ORV_CHECK(e.list<std::uint32_t>(ix.graph.neighbors, kStep4));
  ORV_CHECK(e.end());

  e.begin(kTagSq8);
  e.u64(ix.sq8.dim);
  ORV_CHECK(e.list<std::uint8_t>(as_span<std::uint8_t>(ix.sq8.codes), kCopyStep));
  ORV_CHECK(e.list<float>(as_span<float>(ix.sq8.mins), kStep4));
  ORV_CHECK(e.list<float>(as_span<float>(ix.sq8.scales), kStep4));
  ORV_CHECK(e.end());

  e.begin(kTagBinary);
  e.u64(ix.binary.code_words);
  e.u64(ix.binary.block);
  ORV_CHECK(e.list<std::uint64_t>(as_span<std::uint64_t>(ix.binary.words), kStep8));
  ORV_CHECK(e.list<float>(as_span<float>(ix.binary.signs), kStep4));
  ORV_CHECK(e.end());

  e.begin(kTagTree);
  e.u64(ix.partition.attribute_count);
  // Copied into u64 elements because list() writes raw memory, and this fixes the stored width at
  // eight bytes; the decoder converts back to size_t.
  std::vector<std::uint64_t> split(ix.partition.split_order.begin(), ix.partition.split_order.end());
  ORV_CHECK(e.list<std::uint64_t>(split, kStep8));
  e.u64(ix.partition.cells.size());
  // Each cell is two lists, so even an empty cell takes 16 bytes.
  for (const auto& cell : ix.partition.cells) {
    ORV_CHECK(e.list<std::uint32_t>(cell.tuple, kStep4));
    ORV_CHECK(e.list<std::uint32_t>(cell.points, kStep4));
  }
  ORV_CHECK(e.end());

  e.begin(kTagIds);
  // The 19 bytes of fixed fields (8 + 1 + 2 + 8) come before the four lists; the decoder's size
  // checks on this section follow from that order.
  e.u64(index.max_row_id());
  e.u8(static_cast<std::uint8_t>(index.metric()));
  e.u16(index.dim());
  e.u64(ix.global_medoid);
  ORV_CHECK(e.list<std::uint32_t>(ix.medoids, kStep4));
  ORV_CHECK(e.list<std::uint32_t>(ix.point_cell, kStep4));
  ORV_CHECK(e.list<std::uint32_t>(ix.original_ids, kStep4));
  ORV_CHECK(e.list<std::uint64_t>(index.row_ids(), kStep8));
  ORV_CHECK(e.end());

  e.begin(kTagAttrs);
  e.u64(ix.store.attributes.size());
  // The point count is stored even when there are no attribute columns, because the decoder takes
  // n from this section.
  e.u64(ix.store.len);
  for (const auto& column : ix.store.attributes) ORV_CHECK(e.list<std::uint32_t>(column, kStep4));
  ORV_CHECK(e.end());

  e.begin(kTagVectors);
  // The dimension also appears in the ids frame, and the decoder refuses a segment in which the
  // two differ.
  e.u64(ix.store.dim);
  ORV_CHECK(e.list<float>(as_span<float>(ix.store.vectors), kStep4));
  ORV_CHECK(e.end());
  return {};
}

// --- decoder --------------------------------------------------------------

// Bounds-checked reader over one payload: every read that does not fit fails
// with Truncated before anything is reserved.
class PayloadReader {
 public:
  PayloadReader(std::span<const std::uint8_t> payload, const CancelTokenRef& token)
      : p_(payload), token_(token) {}

  // Cannot wrap, because `at_` moves only after a read has been found to fit.
  std::size_t left() const noexcept { return p_.size() - at_; }
  std::size_t size() const noexcept { return p_.size(); }

  Result<std::uint64_t, SegmentError> u64(const char* place) {
    if (left() < 8) return std::unexpected(err(Kind::Truncated, place));
    const std::uint64_t v = load_u64_le(p_.data() + at_);
    at_ += 8;
    return v;
  }
  Result<std::uint8_t, SegmentError> u8(const char* place) {
    if (left() < 1) return std::unexpected(err(Kind::Truncated, place));
    return p_[at_++];
  }
  Result<std::uint16_t, SegmentError> u16(const char* place) {
    if (left() < 2) return std::unexpected(err(Kind::Truncated, place));
    const std::uint16_t v = load_u16_le(p_.data() + at_);
    at_ += 2;
    return v;
  }

  // The values of a list whose count was already read.
  template <class Vec>
  Result<void, SegmentError> values(std::uint64_t count, Vec& out, const char* place,
                                    std::size_t step_bytes = kCopyStep) {
    using T = typename Vec::value_type;
    // Largest count whose byte size still fits in 64 bits: 2^62 x 4 and 2^61 x 8 would both wrap
    // to 0 and slip past the comparison with left(). Single bytes need no such bound.
    constexpr std::uint64_t limit = sizeof(T) == 1 ? std::numeric_limits<std::uint64_t>::max()
                                                   : (sizeof(T) == 4 ? 1ULL << 62 : 1ULL << 61);
    // Checked before the resize, so a damaged count cannot ask for more memory than the payload
    // could fill.
    if (count >= limit || count * sizeof(T) > left()) {
      return std::unexpected(err(Kind::Truncated, place));
    }
    const std::size_t n = static_cast<std::size_t>(count);
    // An empty result from try_allocate means success; anything else is reported as OutOfMemory.
    if (!ann::try_allocate([&] { out.resize(n); }).empty()) {
      return std::unexpected(err(Kind::OutOfMemory, place));
    }
    const std::size_t bytes = n * sizeof(T);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    for (std::size_t done = 0; done < bytes; done += step_bytes) {
      // On a cancel `out` already has its full size but is only partly filled, so the caller must
      // discard it.
      if (tripped(token_)) return std::unexpected(cancelled());
      const std::size_t len = std::min(step_bytes, bytes - done);
      std::memcpy(dst + done, p_.data() + at_ + done, len);
    }
    if (tripped(token_)) return std::unexpected(cancelled());
    // The position moves once, after the whole copy, which is why the loop adds `done` to it.
    at_ += bytes;
    return {};
  }

  template <class Vec>
  Result<void, SegmentError> list(Vec& out, const char* place, std::size_t step_bytes = kCopyStep) {
    const std::uint64_t count = ORV_TRY(u64(place));
    return values(count, out, place, step_bytes);
  }

  // Called after the last field of a section; leftover bytes mean that the payload's length and
  // its contents disagree.
  Result<void, SegmentError> finish(const char* section) const {
    if (left() != 0) return std::unexpected(err(Kind::TrailingData, section));
    return {};
  }

 private:
  std::span<const std::uint8_t> p_;
  const CancelTokenRef& token_;
  std::size_t at_ = 0;
};

class FrameReader {
 public:
  FrameReader(std::span<const std::uint8_t> bytes, const CancelTokenRef& token)
      : b_(bytes), token_(token) {}

  // Checks the frame at the current position and returns its payload as a view into the input, so
  // the input must outlive the span. The position advances only after the digest matches.
  Result<std::span<const std::uint8_t>, SegmentError> next(std::uint8_t tag, const char* name) {
    if (at_ >= b_.size()) return std::unexpected(err(Kind::Truncated, name));
    const std::uint8_t found = b_[at_];
    if (found != tag) return std::unexpected(err(Kind::TagMismatch, {}, tag, found));
    std::size_t left = b_.size() - at_ - 1;
    if (left < 8) return std::unexpected(err(Kind::Truncated, name));
    const std::uint64_t len = load_u64_le(b_.data() + at_ + 1);
    left -= 8;
    // Subtracting rather than computing len + 32 keeps a huge stored length from wrapping. A
    // payload of 10 needs at least 42 bytes after the length field, and its frame takes 51.
    if (len > left || left - len < 32) return std::unexpected(err(Kind::Truncated, name));
    const auto payload = b_.subspan(at_ + 9, static_cast<std::size_t>(len));
    const auto stored = b_.subspan(at_ + 9 + payload.size(), 32);
    // Needed by the hash call only; the count is dropped here.
    std::uint64_t progress = 0;
    const Digest d = ORV_TRY(blake3_hash_cancellable(payload, token_, progress));
    if (!std::equal(d.begin(), d.end(), stored.begin())) {
      return std::unexpected(err(Kind::ChecksumMismatch, name));
    }
    at_ += 9 + payload.size() + 32;
    return payload;
  }
  std::size_t left() const noexcept { return b_.size() - at_; }

 private:
  std::span<const std::uint8_t> b_;
  const CancelTokenRef& token_;
  std::size_t at_ = 0;
};

// Gives the token check the form ORV_CHECK expects, for use between steps that do not poll by
// themselves.
Result<void, SegmentError> poll(const CancelTokenRef& token) {
  if (tripped(token)) return std::unexpected(cancelled());
  return {};
}

SegmentError palix(ann::PalixError e) { return SegmentError{Kind::Palix, std::move(e), {}, 0, 0}; }

}  // namespace

std::string SegmentError::display() const {
  switch (kind) {
    case Kind::Palix: return fmt::format("PALIX rejected the decoded segment: {}", palix.display());
    case Kind::Truncated: return fmt::format("segment truncated in {}", place);
    case Kind::TagMismatch: return fmt::format("segment section tag mismatch: expected {}, got {}", a, b);
    case Kind::ChecksumMismatch:
      return fmt::format("segment section {} failed its BLAKE3 check (corrupt)", place);
    case Kind::UnknownMetric: return fmt::format("segment metric tag {} unknown", a);
    case Kind::VectorsLength: return fmt::format("rehydrated vectors length {} != n*dim {}", a, b);
    case Kind::RehydrationCount: return fmt::format("rehydration filled {} of {} vector slots", a, b);
    case Kind::Inconsistent: return fmt::format("segment internal inconsistency: {}", place);
    case Kind::CountExceedsPayload:
      return fmt::format("segment count in {} exceeds the available payload", place);
    case Kind::ValueOutOfRange: return fmt::format("segment value in {} exceeds its supported range", place);
    case Kind::AllocationFailed: return fmt::format("segment allocation failed in {}", place);
    case Kind::TrailingData: return fmt::format("segment has trailing data in {}", place);
    case Kind::DuplicateRowId: return fmt::format("segment contains duplicate external row id {}", a);
    case Kind::SnapshotMaxMismatch:
      return fmt::format("segment snapshot max {} does not match maximum row id {}", a, b);
    case Kind::Cancelled: return "ANN segment operation cancelled";
    case Kind::OutOfMemory: return fmt::format("ANN segment allocation failed in {}", place);
  }
  // Reached only if `kind` holds none of the values handled above.
  return {};
}

// Hashes in 65536-byte steps and polls before each. `progress` is added to, not reset, so one
// counter can run over several calls; it sticks at the maximum instead of wrapping. Empty input
// gives the digest of no bytes.
Result<std::array<std::uint8_t, 32>, SegmentError> blake3_hash_cancellable(
    std::span<const std::uint8_t> bytes, const CancelTokenRef& token, std::uint64_t& progress) {
  if (tripped(token)) return std::unexpected(cancelled());
  Blake3Hasher h;
  for (std::size_t at = 0; at < bytes.size(); at += kHashStep) {
    if (tripped(token)) return std::unexpected(cancelled());
    const std::size_t len = std::min(kHashStep, bytes.size() - at);
    h.update(bytes.subspan(at, len));
    if (__builtin_add_overflow(progress, len, &progress)) {
      progress = std::numeric_limits<std::uint64_t>::max();
    }
  }
  // A cancel that arrives during the last step is still reported instead of a digest.
  if (tripped(token)) return std::unexpected(cancelled());
  return h.finalize();
}

// Computes the segment's size from the container sizes alone, without encoding. It must match
// write_all byte for byte, since encode_ann_segment allocates exactly this much and checks the
// final position against it.
Result<std::size_t, SegmentError> ann_segment_length(const AnnIndex& index,
                                                     const CancelTokenRef& token) {
  const ann::PalixIndex& ix = index.index();
  Checked c;
  // 195 is the sum of the fields present in every segment, list counts included: graph 24, sq8 32,
  // binary 32, tree 24, ids 51, attrs 16, vectors 16. With the 7 x 41 frame bytes an index with no
  // list elements, cells or columns takes 482.
  c.add(7 * kFrameBytes + 195);
  c.add_mul(ix.graph.offsets.size() + ix.graph.neighbors.size(), 4);
  c.add(ix.sq8.codes.size());
  c.add_mul(ix.sq8.mins.size() + ix.sq8.scales.size(), 4);
  c.add_mul(ix.binary.words.size(), 8);
  c.add_mul(ix.binary.signs.size(), 4);
  c.add_mul(ix.partition.split_order.size(), 8);
  for (const auto& cell : ix.partition.cells) {
    if (tripped(token)) return std::unexpected(cancelled());
    // The counts of the cell's two lists.
    c.add(16);
    c.add_mul(cell.tuple.size() + cell.points.size(), 4);
  }
  c.add_mul(ix.medoids.size() + ix.point_cell.size() + ix.original_ids.size(), 4);
  c.add_mul(index.row_ids().size(), 8);
  for (const auto& column : ix.store.attributes) {
    if (tripped(token)) return std::unexpected(cancelled());
    // The column's own count.
    c.add(8);
    c.add_mul(column.size(), 4);
  }
  c.add_mul(ix.store.vectors.size(), 4);
  // Tested once at the end, because the flag is sticky and the sum is not used before this point.
  if (c.overflow) return std::unexpected(inconsistent("encoded segment length overflows usize"));
  return c.v;
}

// Returns true when the sink took everything and false when it asked to stop. Cancelled can come
// after the sink has received some or even all of the bytes, so output is complete only on true.
Result<bool, SegmentError> stream_ann_segment(const AnnIndex& index, const CancelTokenRef& token,
                                              const SegmentSink& sink) {
  if (tripped(token)) return std::unexpected(cancelled());
  std::vector<std::uint64_t> lengths;
  {
    // This run ends before the sink sees a byte, because each frame's length has to precede its
    // payload.
    Encoder measure(lengths, token);
    ORV_CHECK(write_all(measure, index));
  }
  Encoder e(lengths, sink, token);
  ORV_CHECK(write_all(e, index));
  if (tripped(token)) return std::unexpected(cancelled());
  return !e.stopped();
}

Result<WipingVector<std::uint8_t>, SegmentError> encode_ann_segment(const AnnIndex& index,
                                                                    const CancelTokenRef& token) {
  if (tripped(token)) return std::unexpected(cancelled());
  const std::size_t length = ORV_TRY(ann_segment_length(index, token));
  WipingVector<std::uint8_t> out;
  // Sized once up front, so the writes below fill existing storage.
  if (!ann::try_allocate([&] { out.resize(length); }).empty()) {
    return std::unexpected(err(Kind::OutOfMemory, "encode output"));
  }
  // On failure `out` is dropped, and its allocator wipes the whole capacity.
  ByteWriter w(out);
  // This sink never stops, so the returned flag carries nothing and only errors matter.
  ORV_CHECK(stream_ann_segment(index, token, [&](std::span<const std::uint8_t> bytes) {
    w.bytes(bytes);
    return true;
  }));
  if (w.position() != length) unreachable("segment length differs from its encoding");
  return out;
}

// Works from outside in: frame digests and section bounds first, then agreement between sections,
// then the row-id order, and the palix validators last. Any failure returns an error and drops all
// that was decoded.
Result<AnnSegmentParts, SegmentError> decode_ann_segment(std::span<const std::uint8_t> bytes,
                                                         const CancelTokenRef& token) {
  if (tripped(token)) return std::unexpected(cancelled());
  FrameReader frames(bytes, token);
  AnnSegmentParts parts;

  // graph
  std::uint64_t node_count = 0;
  std::vector<std::uint32_t> offsets, neighbors;
  {
    const auto payload = ORV_TRY(frames.next(kTagGraph, "graph"));
    PayloadReader r(payload, token);
    node_count = ORV_TRY(r.u64("graph"));
    ORV_CHECK(r.list(offsets, "graph"));
    ORV_CHECK(r.list(neighbors, "graph"));
    ORV_CHECK(r.finish("graph"));
    // The maximum is ruled out first because node_count + 1 would wrap to 0 and match an empty
    // offsets list. Normally 3 nodes need 4 offsets.
    if (node_count == std::numeric_limits<std::uint64_t>::max() ||
        offsets.size() != node_count + 1) {
      return std::unexpected(inconsistent("graph offsets length != n+1"));
    }
  }
  // sq8
  std::uint64_t sq8_dim = 0;
  WipingVector<std::uint8_t> codes;
  WipingVector<float> mins, scales;
  {
    const auto payload = ORV_TRY(frames.next(kTagSq8, "sq8"));
    PayloadReader r(payload, token);
    sq8_dim = ORV_TRY(r.u64("sq8"));
    ORV_CHECK(r.list(codes, "sq8"));
    ORV_CHECK(r.list(mins, "sq8"));
    ORV_CHECK(r.list(scales, "sq8"));
    ORV_CHECK(r.finish("sq8"));
  }
  // binary
  std::uint64_t code_words = 0, block = 0;
  WipingVector<std::uint64_t> words;
  WipingVector<float> signs;
  {
    const auto payload = ORV_TRY(frames.next(kTagBinary, "binary"));
    PayloadReader r(payload, token);
    if (r.size() < 16) return std::unexpected(err(Kind::Truncated, "binary"));
    code_words = ORV_TRY(r.u64("binary"));
    block = ORV_TRY(r.u64("binary"));
    ORV_CHECK(r.list(words, "binary"));
    ORV_CHECK(r.list(signs, "binary"));
    ORV_CHECK(r.finish("binary"));
  }
  // tree
  std::uint64_t attribute_count = 0;
  std::vector<std::uint64_t> split;
  std::vector<ann::PartitionCell> cells;
  {
    const auto payload = ORV_TRY(frames.next(kTagTree, "tree"));
    PayloadReader r(payload, token);
    if (r.size() < 16) return std::unexpected(err(Kind::Truncated, "tree"));
    attribute_count = ORV_TRY(r.u64("tree"));
    const std::uint64_t split_count = ORV_TRY(r.u64("tree"));
    // Sets aside 24 bytes for the attribute, split and cell counts, the last of which follows the
    // split order. A 40-byte payload leaves room for 2 entries.
    const std::uint64_t split_room = r.size() < 24 ? 0 : (r.size() - 24) / 8;
    if (split_count > split_room) {
      return std::unexpected(err(Kind::CountExceedsPayload, "tree split order"));
    }
    ORV_CHECK(r.values(split_count, split, "tree split order", kStep8 * 8));
    const std::uint64_t cell_count = ORV_TRY(r.u64("tree"));
    // A cell needs at least its two 8-byte counts, so 160 bytes left allow at most 10 cells. This
    // bounds the reserve below.
    if (cell_count > r.left() / 16) {
      return std::unexpected(err(Kind::CountExceedsPayload, "tree cells"));
    }
    if (!ann::try_allocate([&] { cells.reserve(cell_count); }).empty()) {
      return std::unexpected(err(Kind::OutOfMemory, "tree cells"));
    }
    for (std::uint64_t c = 0; c < cell_count; ++c) {
      ORV_CHECK(poll(token));
      ann::PartitionCell cell;
      ORV_CHECK(r.list(cell.tuple, "tree"));
      ORV_CHECK(r.list(cell.points, "tree"));
      cells.push_back(std::move(cell));
    }
    ORV_CHECK(r.finish("tree"));
  }
  // ids
  {
    const auto payload = ORV_TRY(frames.next(kTagIds, "ids"));
    PayloadReader r(payload, token);
    // Enough for the maximum row id and the metric only; the metric is judged before the rest of
    // the fixed fields, so an unknown tag is reported as such even in a payload under 19 bytes.
    if (r.size() < 9) return std::unexpected(err(Kind::Truncated, "ids"));
    parts.max_row_id = ORV_TRY(r.u64("ids"));
    parts.metric = ORV_TRY(r.u8("ids"));
    // 2 is AnnMetric::Cosine, the highest value defined.
    if (parts.metric > 2) return std::unexpected(err(Kind::UnknownMetric, {}, parts.metric));
    if (r.size() < 19) return std::unexpected(err(Kind::Truncated, "ids"));
    parts.dim = ORV_TRY(r.u16("ids"));
    const std::uint64_t gm = ORV_TRY(r.u64("ids"));
    // Stored as 64 bits but kept as 32, so the range is checked before the cast could drop the
    // high bits.
    if (gm >= (1ULL << 32)) return std::unexpected(err(Kind::ValueOutOfRange, "global medoid"));
    parts.global_medoid = static_cast<std::uint32_t>(gm);
    ORV_CHECK(r.list(parts.medoids, "ids"));
    ORV_CHECK(r.list(parts.point_cell, "ids"));
    ORV_CHECK(r.list(parts.original_ids, "ids"));
    ORV_CHECK(r.list(parts.row_ids, "ids"));
    ORV_CHECK(r.finish("ids"));
  }
  // attrs
  ann::AttributeColumns columns;
  {
    const auto payload = ORV_TRY(frames.next(kTagAttrs, "attrs"));
    PayloadReader r(payload, token);
    if (r.size() < 16) return std::unexpected(err(Kind::Truncated, "attrs"));
    const std::uint64_t column_count = ORV_TRY(r.u64("attrs"));
    // The point count comes from this section, which is why the id arrays read earlier are
    // compared with it only after all frames are in.
    parts.n = ORV_TRY(r.u64("attrs"));
    // 16 bytes go to the two counts above, and each column needs at least the 8 bytes of its own
    // count.
    if (column_count > (r.size() - 16) / 8) {
      return std::unexpected(err(Kind::CountExceedsPayload, "attribute columns"));
    }
    if (!ann::try_allocate([&] { columns.reserve(column_count); }).empty()) {
      return std::unexpected(err(Kind::OutOfMemory, "attribute columns"));
    }
    for (std::uint64_t j = 0; j < column_count; ++j) {
      ORV_CHECK(poll(token));
      std::vector<std::uint32_t> column;
      ORV_CHECK(r.list(column, "attrs"));
      if (column.size() != parts.n) return std::unexpected(inconsistent("attr column length != n"));
      columns.push_back(std::move(column));
    }
    ORV_CHECK(r.finish("attrs"));
  }
  // vectors
  {
    const auto payload = ORV_TRY(frames.next(kTagVectors, "vectors"));
    // This is the last frame, so any byte after it makes the segment invalid.
    if (frames.left() != 0) return std::unexpected(err(Kind::TrailingData, "body"));
    PayloadReader r(payload, token);
    const std::uint64_t vdim = ORV_TRY(r.u64("vectors"));
    ORV_CHECK(r.list(parts.vectors, "vectors"));
    ORV_CHECK(r.finish("vectors"));
    const std::uint64_t n = parts.n;
    std::uint64_t nd = 0;
    // The product is checked before it is compared, since a wrapped value could equal the real
    // number of floats. For 3 points of dimension 4 the section must hold 12.
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(parts.dim), &nd) ||
        nd > std::numeric_limits<std::size_t>::max()) {
      return std::unexpected(inconsistent("n*dim overflows usize"));
    }
    if (vdim != parts.dim) {
      return std::unexpected(inconsistent("vector section dimension disagrees with ids dimension"));
    }
    if (parts.vectors.size() != nd) {
      return std::unexpected(err(Kind::VectorsLength, {}, parts.vectors.size(), nd));
    }
  }
  const std::uint64_t n = parts.n;
  // Past this check n equals the length of lists that were really read, so the loops and
  // allocations below are bounded by the input's size.
  if (parts.row_ids.size() != n || parts.original_ids.size() != n || parts.point_cell.size() != n) {
    return std::unexpected(inconsistent("id arrays disagree on n"));
  }
  // Point ids are held as u32, so every position must fit in 32 bits.
  if (n >= (1ULL << 32)) return std::unexpected(inconsistent("point count exceeds u32 ids"));

  // External row ids must ascend along the original-id order.
  {
    std::vector<std::uint64_t> ordered;
    std::vector<std::uint8_t> seen;
    if (!ann::try_allocate([&] { ordered.resize(n); }).empty()) {
      return std::unexpected(err(Kind::OutOfMemory, "external row-id order"));
    }
    if (!ann::try_allocate([&] { seen.resize(n); }).empty()) {
      return std::unexpected(err(Kind::OutOfMemory, "original-id permutation"));
    }
    // Scatters the row ids into original-id order: original ids {2, 0, 1} with row ids {30, 10,
    // 20} give {10, 20, 30}. As n values below n with no repeat must cover every slot, no entry of
    // `ordered` stays unset.
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 1024 == 0) ORV_CHECK(poll(token));
      const std::uint32_t v = parts.original_ids[i];
      if (v >= n || seen[v]) {
        return std::unexpected(inconsistent("original ids are not a permutation of 0..n"));
      }
      seen[v] = 1;
      ordered[v] = parts.row_ids[i];
    }
    for (std::size_t j = 1; j < n; ++j) {
      if (j % 1024 == 0) ORV_CHECK(poll(token));
      // Comparing neighbours is enough. {10, 10, 30} is reported as a duplicate of 10, while in
      // {10, 20, 10} the repeat shows up as a descent and fails the next test.
      if (ordered[j] == ordered[j - 1]) return std::unexpected(err(Kind::DuplicateRowId, {}, ordered[j]));
      if (ordered[j] < ordered[j - 1]) {
        return std::unexpected(inconsistent("external row ids do not follow original-id order"));
      }
    }
    // In ascending order the last id is the largest. With no points there is no last element, so
    // the stored maximum is not compared.
    if (n >= 1 && ordered.back() != parts.max_row_id) {
      return std::unexpected(err(Kind::SnapshotMaxMismatch, {}, parts.max_row_id, ordered.back()));
    }
    ORV_CHECK(poll(token));
  }

  // The raw arrays are moved into the validators, so the locals must not be used afterwards. Each
  // rejection is wrapped as Kind::Palix, which keeps the validator's own error.
  auto graph = ann::palix_validate_graph(std::move(offsets), std::move(neighbors),
                                         static_cast<std::size_t>(node_count));
  if (!graph) return std::unexpected(palix(graph.error()));
  parts.graph = std::move(*graph);
  ORV_CHECK(poll(token));
  auto sq8 = ann::palix_validate_sq8(std::move(codes), std::move(mins), std::move(scales),
                                     static_cast<std::size_t>(sq8_dim));
  if (!sq8) return std::unexpected(palix(sq8.error()));
  parts.sq8 = std::move(*sq8);
  ORV_CHECK(poll(token));
  auto binary = ann::palix_validate_binary_codes(std::move(words), static_cast<std::size_t>(code_words),
                                                 std::move(signs), static_cast<std::size_t>(block));
  if (!binary) return std::unexpected(palix(binary.error()));
  parts.binary = std::move(*binary);
  ORV_CHECK(poll(token));
  // Converts the stored u64 entries back to the size_t type the partition takes.
  std::vector<std::size_t> split_order(split.begin(), split.end());
  auto partition = ann::palix_validate_partition(std::move(cells), std::move(split_order),
                                                 static_cast<std::size_t>(attribute_count),
                                                 static_cast<std::size_t>(n));
  if (!partition) return std::unexpected(palix(partition.error()));
  parts.partition = std::move(*partition);
  ORV_CHECK(poll(token));

  if (!ann::try_allocate([&] { parts.attributes.reserve(columns.size()); }).empty()) {
    return std::unexpected(err(Kind::OutOfMemory, "decoded attributes"));
  }
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (j % 1024 == 0) ORV_CHECK(poll(token));
    parts.attributes.push_back(std::move(columns[j]));
  }
  ORV_CHECK(poll(token));
  ORV_CHECK(poll(token));
  return parts;
}

// Hashes a label and every listed parameter at a fixed width and order. Reordering, widening or
// adding a field changes the fingerprint of every configuration, including unchanged ones.
std::array<std::uint8_t, 32> ann_config_fingerprint(const ann::PalixBuildParams& p) {
  static constexpr char kLabel[] = "ORVANTA-ANN-CONFIG-FP-V1";
  // Leaves out the literal's terminating zero, which is not hashed.
  static_assert(sizeof(kLabel) - 1 == 24);
  // 24 label bytes, eleven u64 fields (88), six u32 fields (24) and one metric byte make 137; a
  // new field must enlarge this.
  std::array<std::uint8_t, 137> buf{};
  ByteWriter w(buf);
  w.bytes({reinterpret_cast<const std::uint8_t*>(kLabel), 24});
  w.u64(p.m_local);
  w.u64(p.m_greedy);
  w.u64(p.m_random);
  w.u64(p.coverage_subset_size);
  // Floating-point parameters go in by bit pattern, so no rounding or text form is involved, and
  // 0.0 and -0.0 give different fingerprints.
  w.u32(std::bit_cast<std::uint32_t>(p.alpha));
  w.u32(std::bit_cast<std::uint32_t>(p.vamana_alpha));
  w.u64(p.beam_width);
  w.u64(p.cross_cell_exact_ranking_limit);
  w.u8(p.metric);
  w.u32(std::bit_cast<std::uint32_t>(p.sigma_high));
  w.u32(std::bit_cast<std::uint32_t>(p.sigma_low));
  w.u32(std::bit_cast<std::uint32_t>(p.epsilon));
  w.u32(std::bit_cast<std::uint32_t>(p.beta));
  w.u64(p.binary_prefilter_factor);
  w.u64(p.scan_only_max_points);
  w.u64(p.partial_filter_scan_max);
  w.u64(p.graph_expansion);
  w.u64(p.seed);
  // A buffer larger than the fields would leave trailing zeros in the hash input, so the writer
  // must end exactly at its end.
  if (w.position() != buf.size()) unreachable("fingerprint input length");
  return blake3_hash(buf);
}

}  // namespace orvanta::vector
