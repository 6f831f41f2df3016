/*
 * Turns the segment header into one flat little-endian record and back. Encoding appends the
 * fields in a fixed order and closes with a BLAKE3 hash of the bytes before it; parsing tests that
 * hash first, then reads the same order through a bounds-checked cursor and returns at the first
 * defect. A change to the field order therefore has to be made in both functions. The small
 * functions at the end give the chunk count, the entry keys and the table name used to store
 * header and body.
 */
#include "sql/select/vector/ann_segment_format.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "common/endian.h"
#include "crypto/blake3_hash.h"

namespace orvanta::sql::select {

namespace {

constexpr std::size_t kDigestSize = 32;
constexpr std::uint8_t kMagic[6] = {'A', 'N', 'N', 'S', 'E', 'G'};

class Appender {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void bytes(std::span<const std::uint8_t> v) { out.insert(out.end(), v.begin(), v.end()); }
  void text(std::string_view v) { bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()}); }
  std::vector<std::uint8_t> out;

 private:
  template <class T>
  void le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
};

SqlError header_error(std::string_view detail) {
  return invalid_value("ANN segment header: " + std::string(detail));
}

// Bounds-checked reads; every overrun is "truncated".
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t remaining() const noexcept { return bytes_.size() - at_; }

  // The length is compared with what is left rather than added to the position, so a huge value
  // cannot wrap round. On failure the position does not move.
  Result<std::span<const std::uint8_t>, SqlError> take(std::size_t n) {
    if (n > remaining()) return std::unexpected(header_error("truncated"));
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }
  template <class T>
  Result<T, SqlError> le() {
    const auto b = ORV_TRY(take(sizeof(T)));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return static_cast<T>(v);
  }
  Result<std::array<std::uint8_t, 32>, SqlError> digest() {
    const auto b = ORV_TRY(take(32));
    std::array<std::uint8_t, 32> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Invalid UTF-8 sequences become U+FFFD; the text is informative only.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    // The lead byte gives the sequence length, with 0 for a byte that cannot start one. A failed
    // sequence uses up one byte only, so the next byte is tried afresh: C3 28 gives U+FFFD and
    // then "(".
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_sql_ann_segment(const SqlAnnSegment& s) {
  Appender w;
  w.bytes(kMagic);
  w.u8(0);
  w.u16(s.format_version);
  w.bytes(s.config_fingerprint);
  w.u16(s.dimension);
  w.u8(s.metric_tag);
  w.u64(s.point_count);
  w.u64(s.max_row_id);
  w.u64(s.root_page_id);
  w.u64(s.root_checksum);
  w.u32(s.vector_column);
  w.u32(static_cast<std::uint32_t>(s.filter_columns.size()));
  for (const std::uint32_t c : s.filter_columns) w.u32(c);
  // The count is taken from filter_columns while the loop below walks dictionaries, so the caller
  // must supply exactly one dictionary per filter column for the record to parse.
  w.u32(static_cast<std::uint32_t>(s.filter_columns.size()));
  for (const auto& dictionary : s.dictionaries) {
    w.u64(dictionary.size());
    for (const auto& [key, code] : dictionary) {
      w.u64(key.size());
      w.text(key);
      w.u32(code);
    }
  }
  w.bytes(s.content_fingerprint);
  w.bytes(s.segment_b3);
  w.u32(s.chunk_count);
  w.u32(static_cast<std::uint32_t>(s.writer_text.size()));
  w.text(s.writer_text);
  const Blake3Digest digest = blake3_hash(w.out);
  w.bytes(digest);
  return std::move(w.out);
}

Result<SqlAnnSegment, SqlError> parse_sql_ann_segment(std::span<const std::uint8_t> record) {
  if (record.size() < kDigestSize) return std::unexpected(header_error("truncated"));
  const auto body = record.first(record.size() - kDigestSize);
  const Blake3Digest digest = blake3_hash(body);
  if (!std::equal(digest.begin(), digest.end(), record.end() - kDigestSize)) {
    return std::unexpected(header_error("self-hash mismatch (corrupt)"));
  }
  // 39 is the 7 magic bytes plus the 32 of the digest; a record of 38 would leave a body of 6
  // bytes, too short for the skip of 7 below.
  if (record.size() < 39) return std::unexpected(header_error("truncated"));
  if (!std::equal(std::begin(kMagic), std::end(kMagic), record.begin())) {
    return std::unexpected(header_error("bad magic"));
  }
  Cursor c(body);
  ORV_CHECK(c.take(7));
  SqlAnnSegment s;
  s.format_version = ORV_TRY(c.le<std::uint16_t>());
  s.config_fingerprint = ORV_TRY(c.digest());
  s.dimension = ORV_TRY(c.le<std::uint16_t>());
  s.metric_tag = ORV_TRY(c.le<std::uint8_t>());
  s.point_count = ORV_TRY(c.le<std::uint64_t>());
  s.max_row_id = ORV_TRY(c.le<std::uint64_t>());
  s.root_page_id = ORV_TRY(c.le<std::uint64_t>());
  s.root_checksum = ORV_TRY(c.le<std::uint64_t>());
  s.vector_column = ORV_TRY(c.le<std::uint32_t>());
  const std::uint32_t f = ORV_TRY(c.le<std::uint32_t>());
  // Each column takes 4 bytes, so a count the record cannot hold is refused before memory is
  // reserved: with 40 bytes left, at most 10 columns pass.
  if (f > c.remaining() / 4) return std::unexpected(header_error("filter column count exceeds the header"));
  s.filter_columns.reserve(f);
  for (std::uint32_t i = 0; i < f; ++i) s.filter_columns.push_back(ORV_TRY(c.le<std::uint32_t>()));
  const std::uint32_t count = ORV_TRY(c.le<std::uint32_t>());
  if (count != f) return std::unexpected(header_error("dictionary count does not match filter columns"));
  if (count > c.remaining() / 8) return std::unexpected(header_error("dictionary count exceeds the header"));
  s.dictionaries.resize(count);
  for (auto& dictionary : s.dictionaries) {
    const std::uint64_t entries = ORV_TRY(c.le<std::uint64_t>());
    // An entry needs at least 12 bytes even with an empty key: 8 for the key length and 4 for the
    // code.
    if (entries > c.remaining() / 12) return std::unexpected(header_error("dictionary entry count exceeds the header"));
    dictionary.reserve(static_cast<std::size_t>(entries));
    for (std::uint64_t j = 0; j < entries; ++j) {
      const std::uint64_t length = ORV_TRY(c.le<std::uint64_t>());
      // Holds back the 4 bytes of the code that follows the key: with 10 bytes left a key may take
      // 6. The test against 4 keeps the subtraction from wrapping.
      const std::size_t room = c.remaining() >= 4 ? c.remaining() - 4 : 0;
      if (length > room) return std::unexpected(header_error("truncated"));
      const auto key = ORV_TRY(c.take(static_cast<std::size_t>(length)));
      const std::uint32_t code = ORV_TRY(c.le<std::uint32_t>());
      if (j == (std::uint64_t{1} << 32)) return std::unexpected(header_error("dictionary has too many codes"));
      // A code must equal its position, so a dictionary's size alone tells which codes are valid.
      // The loader relies on this when it checks the segment's attribute codes.
      if (code != j) return std::unexpected(header_error("dictionary codes are not canonical"));
      dictionary.emplace_back(std::string(key.begin(), key.end()), code);
    }
    // The set holds views into the dictionary's strings, so the dictionary must not change while
    // the set is in use. A repeated key would give one value two codes, and the loader's map has
    // room for only one of them.
    std::unordered_set<std::string_view> seen;
    seen.reserve(dictionary.size());
    for (const auto& [key, code] : dictionary) {
      if (!seen.insert(key).second) return std::unexpected(header_error("dictionary contains duplicate keys"));
    }
  }
  s.content_fingerprint = ORV_TRY(c.digest());
  s.segment_b3 = ORV_TRY(c.digest());
  s.chunk_count = ORV_TRY(c.le<std::uint32_t>());
  const std::uint32_t writer = ORV_TRY(c.le<std::uint32_t>());
  s.writer_text = lossy_utf8(ORV_TRY(c.take(writer)));
  if (c.remaining() != 0) return std::unexpected(header_error("trailing bytes"));
  return s;
}

// Adding the chunk size less one rounds up: 1048576 bytes give 1 chunk, 1048577 give 2, and 0
// gives 0, a count the loader refuses.
std::uint32_t ann_segment_chunk_count(std::size_t body_length) noexcept {
  return static_cast<std::uint32_t>((body_length + kAnnSegmentChunkSize - 1) / kAnnSegmentChunkSize);
}

// With the most significant byte first, byte order matches number order: 255 is 00 00 00 FF and
// 256 is 00 00 01 00, which sorts after it.
std::array<std::uint8_t, 4> ann_segment_key(std::uint32_t index) noexcept {
  return {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
          static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
}

std::string ann_segment_table(std::string_view table) { return "__annseg_" + std::string(table); }

}  // namespace orvanta::sql::select
