// Lookups in the named-table directory of a commit slot (layout in
// commit_slot.h). Older files located named tables through it; current files
// keep table descriptors in the named-table tree and only carry entries forward.
//
// Layer: io.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "io/commit_slot.h"

namespace orvanta {

// Low 32 bits of XXH64 of the name's bytes with seed 0x7461626C ("tabl").
std::uint32_t named_table_hash(std::string_view name) noexcept;

struct NamedTableRoot {
  std::uint32_t root;
  std::uint16_t depth;
  bool operator==(const NamedTableRoot&) const = default;
};

// (root, depth) of the first entry with the name's hash; none when there is no
// such entry or when that entry has root and depth both 0 (no table), even if a
// later entry carries the same hash.
std::optional<NamedTableRoot> lookup_named_table(std::span<const NamedTableEntry> directory,
                                                 std::string_view name) noexcept;
// Entry count of the first entry with the name's hash, stale mark cleared.
std::optional<std::uint64_t> find_named_table(std::span<const NamedTableEntry> directory,
                                              std::string_view name) noexcept;

}  // namespace orvanta
