/*
 * Resolves a table name by scanning the directory in order for its 32-bit hash. The names
 * themselves are not compared, so two names with equal hashes get the same entry. Both lookups
 * share that scan and differ in what they accept and return.
 */
#include "io/named_table_directory.h"

#include "page/xxh64.h"

namespace orvanta {
namespace {

constexpr std::uint64_t kNameHashSeed = 0x7461626C;

const NamedTableEntry* first_with_hash(std::span<const NamedTableEntry> directory,
                                       std::string_view name) noexcept {
  std::uint32_t hash = named_table_hash(name);
  for (const NamedTableEntry& e : directory)
    if (e.name_hash == hash) return &e;
  return nullptr;
}

}  // namespace

std::uint32_t named_table_hash(std::string_view name) noexcept {
  return static_cast<std::uint32_t>(xxh64(
      {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}, kNameHashSeed));
}

std::optional<NamedTableRoot> lookup_named_table(std::span<const NamedTableEntry> directory,
                                                 std::string_view name) noexcept {
  const NamedTableEntry* e = first_with_hash(directory, name);
  // Root 0 with a nonzero depth still counts as a table. find_named_table has no such test and
  // returns a count even for an entry with both 0.
  if (e == nullptr || (e->root == 0 && e->depth == 0)) return std::nullopt;
  return NamedTableRoot{e->root, e->depth};
}

std::optional<std::uint64_t> find_named_table(std::span<const NamedTableEntry> directory,
                                              std::string_view name) noexcept {
  const NamedTableEntry* e = first_with_hash(directory, name);
  if (e == nullptr) return std::nullopt;
  return e->entry_count & ~NamedTableEntry::kStaleMark;
}

}  // namespace orvanta
