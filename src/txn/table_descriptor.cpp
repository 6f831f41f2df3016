/*
 * Converts a table descriptor to and from its fixed little-endian bytes, lets the commit slot's
 * directory entry override a decoded one, and turns raw table names into valid UTF-8.
 */
#include "txn/table_descriptor.h"

#include "common/endian.h"
#include "io/commit_slot.h"
#include "io/named_table_directory.h"

namespace orvanta {

std::optional<TableDescriptor> TableDescriptor::decode(std::span<const std::uint8_t> value) {
  if (value.size() != kSize) return std::nullopt;
  TableDescriptor d;
  d.root = load_u32_le(value.data());
  d.entry_count = load_u64_le(value.data() + 4);
  d.depth = load_u16_le(value.data() + 12);
  d.reserved = load_u16_le(value.data() + 14);
  return d;
}

std::array<std::uint8_t, TableDescriptor::kSize> TableDescriptor::encode() const {
  // Bytes 14 to 19 keep the zeros of this initialiser; `reserved` is not written back.
  std::array<std::uint8_t, kSize> out{};
  store_u32_le(out.data(), root);
  store_u64_le(out.data() + 4, entry_count);
  store_u16_le(out.data() + 12, depth);
  return out;
}

TableRoot apply_directory(std::span<const NamedTableEntry> directory, std::string_view name,
                          const TableDescriptor& descriptor) {
  TableRoot out{descriptor.root, descriptor.entry_count, descriptor.depth};
  const std::uint32_t hash = named_table_hash(name);
  for (const NamedTableEntry& entry : directory) {
    if (entry.name_hash != hash) continue;
    out.entry_count = entry.entry_count & ~NamedTableEntry::kStaleMark;
    if (entry.root != 0 || entry.depth != 0) {
      out.root = entry.root;
      out.depth = entry.depth;
    }
    break;
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // Bounds for the second byte only. E0 80 80 fails on lo A0 (overlong), ED A0 80 on hi 9F (a
  // surrogate), F4 90 80 80 on hi 8F (above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Keeps the reads below inside the string when a sequence is cut off at its end.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string table_name_text(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = utf8_sequence(name, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // One byte only, so the bytes after a bad lead are tried afresh: E2 82 41 gives two
      // replacement characters and then A.
      ++i;
    } else {
      out.append(name.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace orvanta
