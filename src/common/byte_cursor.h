// Sequential little-endian writer and reader over a fixed-size byte image, for
// the codecs of the on-disk formats (file header, commit slot, key file, key
// backup). A codec writes and reads its fields in the order of its format's
// byte table, so the code reads like the table and keeps no list of offsets;
// seek() reaches a field at a fixed offset behind a variable part.
//
// The images have fixed sizes, so a cursor that runs past the end is a broken
// invariant of the codec itself, never of file contents: it stops with
// InternalError. Both cursors borrow the image, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/endian.h"
#include "common/internal_error.h"

namespace orvanta {

class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> image) noexcept : image_(image) {}

  void u8(std::uint8_t v) { *take(1) = v; }
  void u16(std::uint16_t v) { store_u16_le(take(2), v); }
  void u32(std::uint32_t v) { store_u32_le(take(4), v); }
  void u64(std::uint64_t v) { store_u64_le(take(8), v); }
  void bytes(std::span<const std::uint8_t> v) {
    std::uint8_t* at = take(v.size());
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
  }
  // Leaves `n` bytes as they are (zero in a fresh image).
  void skip(std::size_t n) { take(n); }
  void seek(std::size_t position) {
    if (position > image_.size()) unreachable("byte writer seek beyond its image");
    at_ = position;
  }
  std::size_t position() const noexcept { return at_; }

 private:
  std::uint8_t* take(std::size_t n) {
    if (n > image_.size() - at_) unreachable("byte writer ran past the end of its image");
    std::uint8_t* p = image_.data() + at_;
    at_ += n;
    return p;
  }

  std::span<std::uint8_t> image_;
  std::size_t at_ = 0;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> image) noexcept : image_(image) {}

  std::uint8_t u8() { return *take(1); }
  std::uint16_t u16() { return load_u16_le(take(2)); }
  std::uint32_t u32() { return load_u32_le(take(4)); }
  std::uint64_t u64() { return load_u64_le(take(8)); }
  // Fills `out` with the next out.size() bytes.
  void bytes(std::span<std::uint8_t> out) {
    const std::uint8_t* at = take(out.size());
    if (!out.empty()) std::memcpy(out.data(), at, out.size());
  }
  void skip(std::size_t n) { take(n); }
  void seek(std::size_t position) {
    if (position > image_.size()) unreachable("byte reader seek beyond its image");
    at_ = position;
  }
  std::size_t position() const noexcept { return at_; }

 private:
  const std::uint8_t* take(std::size_t n) {
    if (n > image_.size() - at_) unreachable("byte reader ran past the end of its image");
    const std::uint8_t* p = image_.data() + at_;
    at_ += n;
    return p;
  }

  std::span<const std::uint8_t> image_;
  std::size_t at_ = 0;
};

}  // namespace orvanta
