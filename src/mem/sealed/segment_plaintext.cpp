/*
 * Turns an ANN index and its kind names into one byte image and back. The image holds the content
 * fingerprint, the configuration fingerprint, a kind count, one length, name and code per kind,
 * and last the encoded index. Encoding sorts the kinds by code because decoding accepts them only
 * in that order. A malformed header or kind table decodes to none, while cancellation and failures
 * of the index decoder are errors. Decoding returns both fingerprints without comparing them,
 * which is left to the caller.
 */
#include "mem/sealed/segment_plaintext.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "mem/plaintext_wipe.h"
#include "sql/value/utf8.h"
#include "vector/ann_index.h"

namespace orvanta::mem {
namespace {

constexpr std::size_t kHeaderBytes = 68;  // two fingerprints and the kind count

// Writes the low byte first, whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(WipingVector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does no bounds check, so the caller must know that four bytes remain at that place. Each byte is
// widened before its shift, since a byte of 0x80 or more shifted by 24 as an int would reach the
// sign bit.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

vector::SegmentError cancelled() {
  return vector::SegmentError{vector::SegmentError::Kind::Cancelled};
}

}  // namespace

SegmentPlaintext::~SegmentPlaintext() {
  // Map keys are const, hence the cast. Wiping changes a key in place and breaks lookup, which is
  // acceptable only because the map is destroyed right after.
  for (auto& entry : kind_codes) wipe_string(const_cast<std::string&>(entry.first));
}

std::array<std::uint8_t, 32> segment_config_fingerprint(vector::AnnMetric metric) {
  return vector::ann_config_fingerprint(
      vector::ann_build_params(static_cast<std::uint8_t>(metric)));
}

Result<WipingVector<std::uint8_t>, MemoryError> encode_segment_plaintext(
    const std::array<std::uint8_t, 32>& content_fingerprint, const SegmentKindCodes& kind_codes,
    const vector::AnnIndex& index, const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  auto encoded = vector::encode_ann_segment(index, cancel);
  if (!encoded) return std::unexpected(segment_error(encoded.error()));
  // Points at the names instead of copying them, so no further plaintext copies arise; kind_codes
  // must stay unchanged until the image is written.
  std::vector<std::pair<std::uint32_t, const std::string*>> kinds;
  kinds.reserve(kind_codes.size());
  for (const auto& [name, code] : kind_codes) kinds.emplace_back(code, &name);
  std::sort(kinds.begin(), kinds.end());
  std::size_t size = kHeaderBytes + encoded->size();
  // Eight bytes for length and code plus the name, so a four-letter kind takes 12. The exact total
  // lets the image fill without reallocating.
  for (const auto& [code, name] : kinds) size += 8 + name->size();
  WipingVector<std::uint8_t> image;
  image.reserve(size);
  image.insert(image.end(), content_fingerprint.begin(), content_fingerprint.end());
  const std::array<std::uint8_t, 32> config = segment_config_fingerprint(index.metric());
  image.insert(image.end(), config.begin(), config.end());
  put_u32(image, static_cast<std::uint32_t>(kinds.size()));
  for (const auto& [code, name] : kinds) {
    ORV_CHECK(check_cancel(cancel));
    put_u32(image, static_cast<std::uint32_t>(name->size()));
    image.insert(image.end(), name->begin(), name->end());
    put_u32(image, code);
  }
  image.insert(image.end(), encoded->begin(), encoded->end());
  return image;
}

Result<std::optional<SegmentPlaintext>, vector::SegmentError> decode_segment_plaintext(
    std::span<const std::uint8_t> bytes, const CancelTokenRef& cancel) {
  if (cancel_requested(cancel)) return std::unexpected(cancelled());
  const std::size_t len = bytes.size();
  if (len < kHeaderBytes) return std::optional<SegmentPlaintext>();
  const std::uint32_t count = get_u32(bytes, 64);
  // An entry takes at least 8 bytes, which bounds the count before the loop trusts it: a 100-byte
  // image has room for (100 - 68) / 8 = 4 entries, so a count of 5 is refused.
  if (count == 0 || (len - kHeaderBytes) / 8 < count) return std::optional<SegmentPlaintext>();
  SegmentPlaintext image;
  std::copy_n(bytes.begin(), 32, image.content_fingerprint.begin());
  std::copy_n(bytes.begin() + 32, 32, image.config_fingerprint.begin());
  std::size_t at = kHeaderBytes;
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    if (cancel_requested(cancel)) return std::unexpected(cancelled());
    if (len - at < 4) return std::optional<SegmentPlaintext>();
    const std::uint32_t length = get_u32(bytes, at);
    // The test above guarantees that len - at is at least 4, so this subtraction cannot wrap; at
    // never passes len.
    if (len - at - 4 < length) return std::optional<SegmentPlaintext>();
    const std::span<const std::uint8_t> name = bytes.subspan(at + 4, length);
    if (!sql::is_valid_utf8(name)) return std::optional<SegmentPlaintext>();
    at += 4 + length;
    // Codes must run 0, 1, 2 and so on without gaps, so each one equals its entry's position and
    // all lie below count.
    if (len - at < 4 || get_u32(bytes, at) != entry) return std::optional<SegmentPlaintext>();
    at += 4;
    std::string kind(name.begin(), name.end());
    const bool added = image.kind_codes.try_emplace(std::move(kind), entry).second;
    wipe_string(kind);  // still holds the name when it was a repeat
    if (!added) return std::optional<SegmentPlaintext>();
  }
  if (cancel_requested(cancel)) return std::unexpected(cancelled());
  image.parts = ORV_TRY(vector::decode_ann_segment(bytes.subspan(at), cancel));
  // Each row carries one attribute, its kind code, which is checked against the number of kinds so
  // that no row names a kind missing from the table.
  const std::uint64_t codes[] = {count};
  const std::optional<bool> codes_fit =
      vector::check_attribute_codes(image.parts.attributes, 1, codes, cancel);
  if (!codes_fit) return std::unexpected(cancelled());
  if (!*codes_fit) return std::optional<SegmentPlaintext>();
  return std::optional<SegmentPlaintext>(std::move(image));
}

MemoryError segment_error(const vector::SegmentError& error) {
  using Kind = vector::SegmentError::Kind;
  // Cancellation keeps its own error so that callers can tell an interrupted operation from a
  // failed one.
  switch (error.kind) {
    case Kind::Cancelled:
      return interrupted_error();
    case Kind::AllocationFailed:
    case Kind::OutOfMemory:
      return invalid(fmt::format("ANN segment allocation failed in {}", error.place));
    default:
      return invalid(fmt::format("ANN segment operation failed: {}", error.display()));
  }
}

}  // namespace orvanta::mem
