// TableDescriptor: the value stored under a table's name in the named-table
// tree, and how the commit slot's named-table directory takes precedence over
// it (transaction layer).
//
// TableDescriptor (20 bytes, little-endian, stored Inline):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  root: root page id of the table's tree
//        4     8  entry_count: entries of the table's tree
//       12     2  depth: 1 when the root is a leaf; never below the levels of
//                 any root-to-leaf path
//       14     2  zero when written; carried through as read, never interpreted
//       16     4  zero when written; ignored when read
//
// Any other length, or the Overflow value type, makes the named-table tree
// corrupt; a Tombstone under the name means the table does not exist.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/page_id.h"

namespace orvanta {

struct NamedTableEntry;

struct TableDescriptor {
  static constexpr std::size_t kSize = 20;

  PageId root = 0;
  std::uint64_t entry_count = 0;
  std::uint16_t depth = 0;
  std::uint16_t reserved = 0;  // bytes 14..16 as read

  // None unless `value` is exactly 20 bytes.
  static std::optional<TableDescriptor> decode(std::span<const std::uint8_t> value);
  std::array<std::uint8_t, kSize> encode() const;
};

// Where a named table's tree stands once the directory has been consulted.
struct TableRoot {
  PageId root = 0;
  std::uint64_t entry_count = 0;
  std::uint16_t depth = 0;
};

// The one rule by which readers and the writer combine a descriptor with the
// first directory entry of the name's hash: the entry's count (stale mark
// cleared) whenever such an entry exists; its root and depth unless both are 0.
TableRoot apply_directory(std::span<const NamedTableEntry> directory, std::string_view name,
                          const TableDescriptor& descriptor);

// A table name for error payloads: its bytes as UTF-8, invalid sequences
// replaced by U+FFFD.
std::string table_name_text(std::string_view name);

}  // namespace orvanta
