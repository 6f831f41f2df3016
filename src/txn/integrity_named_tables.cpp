// The named-table phases of the integrity check of one commit slot: the
// named-table tree and its descriptors, name collisions, the slot's directory,
// and the walk of every named table's tree.
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/endian.h"
#include "io/commit_slot.h"
#include "io/named_table_directory.h"
#include "txn/integrity_phases.h"
#include "txn/integrity_walk.h"
#include "txn/table_descriptor.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

// One table to walk. It starts from a catalog descriptor or, without a name, from a directory
// entry; merge_directory may then replace the count, root and depth of a named one.
struct NamedTableRecord {
  std::optional<std::string> name;  // none for a table only the directory names
  std::uint32_t hash = 0;
  std::uint64_t count = 0;
  PageId root = 0;
  std::uint16_t depth = 0;
};

class NamedTableCheck {
 public:
  NamedTableCheck(IntegrityWalkContext& ctx, const CommitSlot& slot) : ctx_(ctx), slot_(slot) {}

  // The order matters. The two finders fill ambiguous_, which merge_directory consults, and
  // find_collisions reads the name of every record, so it must run before nameless records are
  // appended. The trees are walked last, once the directory has had its say over roots and counts.
  // A slot without a catalog root still gets its directory checked.
  Result<void, StorageError> run() {
    if (slot_.named_table_root != CommitSlot::kNoPage) ORV_CHECK(walk_catalog());
    ORV_CHECK(find_collisions());
    ORV_CHECK(find_duplicate_entries());
    ORV_CHECK(merge_directory());
    return walk_tables();
  }

 private:
  Result<void, StorageError> walk_catalog() {
    TreeWalkOptions options;
    options.full_verification = false;
    options.expected_type = kCatalogPageTypeName;
    options.on_leaf = [this](PageId id, const Page& leaf, const std::vector<LeafCellRef>& cells) {
      for (const LeafCellRef& cell : cells) read_descriptor(id, leaf, cell);
    };
    ORV_CHECK(check_tree(ctx_, slot_.named_table_root, options));
    return {};
  }

  void read_descriptor(PageId id, const Page& leaf, const LeafCellRef& cell) {
    if (cell.value_type == ValueType::Tombstone) return;
    const auto key = cell.key(leaf);
    std::string name(reinterpret_cast<const char*>(key.data()), key.size());
    // Must come before the loads below, which read a fixed layout: root in bytes 0 to 3, entry
    // count in 4 to 11, depth in 12 and 13, all little-endian.
    if (cell.value_type != ValueType::Inline || cell.value_length != TableDescriptor::kSize) {
      ctx_.record(I::MalformedTableDescriptor{id, static_cast<std::uint8_t>(cell.value_type),
                                              cell.value_length, std::move(name),
                                              kIssueDescriptorLength});
      return;
    }
    const std::uint8_t* value = cell.value(leaf).data();
    const PageId root = load_u32_le(value);
    const std::uint64_t count = load_u64_le(value + 4);
    const std::uint16_t depth = load_u16_le(value + 12);
    const char* reason = nullptr;
    // Only the first reason that applies is reported, and the descriptor then yields no record.
    // The high-water mark is exclusive: with a mark of 10, root 10 is rejected and 9 passes.
    if (root == kInvalidPageId) {
      reason = "root page is invalid";
    } else if (root >= ctx_.high_water_mark) {
      reason = "root page lies beyond the commit high-water mark";
    } else if (depth == 0) {
      reason = "tree depth is zero";
    }
    if (reason != nullptr) {
      ctx_.record(I::InvalidTableDescriptor{id, std::move(name), reason});
      return;
    }
    // Hash first: the next line moves the name away.
    const std::uint32_t hash = named_table_hash(name);
    records_.push_back({std::move(name), hash, count, root, depth});
  }

  Result<void, StorageError> find_collisions() {
    std::unordered_map<std::uint32_t, std::string> first;
    for (const NamedTableRecord& record : records_) {
      if (ctx_.cancelled()) return std::unexpected(StorageError::Interrupted{});
      const auto [it, fresh] = first.try_emplace(record.hash, *record.name);
      // Later names are compared with the first holder of the hash: a, b and c sharing one give
      // the pairs a, b and a, c. The same name twice is no collision.
      if (!fresh && it->second != *record.name) {
        ctx_.record(I::NamedTableHashCollision{it->second, *record.name, record.hash});
        ambiguous_.insert(record.hash);
      }
    }
    return {};
  }

  Result<void, StorageError> find_duplicate_entries() {
    std::unordered_map<std::uint32_t, std::uint64_t> first;
    for (std::size_t i = 0; i < slot_.directory.size(); ++i) {
      if (ctx_.cancelled()) return std::unexpected(StorageError::Interrupted{});
      const std::uint32_t hash = slot_.directory[i].name_hash;
      const auto [it, fresh] = first.try_emplace(hash, i);
      if (!fresh) {
        ctx_.record(I::DuplicateNamedTableSlotHash{it->second, i, hash});
        ambiguous_.insert(hash);
      }
    }
    return {};
  }

  Result<void, StorageError> merge_directory() {
    for (const NamedTableEntry& entry : slot_.directory) {
      if (ctx_.cancelled()) return std::unexpected(StorageError::Interrupted{});
      // The stale mark shares the field with the count; left in, it would make the count differ
      // from the walk's.
      const std::uint64_t count = entry.entry_count & ~NamedTableEntry::kStaleMark;
      // Root and depth both zero means the entry carries a count only; the descriptor's root and
      // depth then stay.
      const bool names_tree = entry.root != 0 || entry.depth != 0;
      const NamedTableRecord nameless{std::nullopt, entry.name_hash, count, entry.root,
                                      entry.depth};
      // It cannot be told which table the entry belongs to, so the catalog records keep their own
      // values and the entry's tree is added as a separate nameless record.
      if (ambiguous_.count(entry.name_hash) != 0) {
        if (names_tree) records_.push_back(nameless);
        continue;
      }
      bool matched = false;
      for (NamedTableRecord& record : records_) {
        if (record.hash != entry.name_hash) continue;
        record.count = count;
        if (names_tree) {
          record.root = entry.root;
          record.depth = entry.depth;
        }
        matched = true;
        if (names_tree) break;  // only the first record takes the entry's tree
      }
      if (!matched && names_tree) records_.push_back(nameless);
    }
    return {};
  }

  Result<void, StorageError> walk_tables() {
    std::map<std::pair<std::uint32_t, PageId>, TreeSummary> shared;  // ambiguous hashes only
    TreeWalkOptions options;
    options.full_verification = false;
    for (const NamedTableRecord& record : records_) {
      if (ctx_.cancelled()) return std::unexpected(StorageError::Interrupted{});
      const bool is_ambiguous = ambiguous_.count(record.hash) != 0;
      const auto key = std::make_pair(record.hash, record.root);
      TreeSummary summary;
      // Several records of an ambiguous hash can name the same root. The tree is walked once and
      // its summary reused, so each record's count is still compared: 3 and 4 recorded against 3
      // entries found give one issue.
      if (auto it = shared.find(key); is_ambiguous && it != shared.end()) {
        summary = it->second;
      } else {
        summary = ORV_TRY(check_tree(ctx_, record.root, options));
        if (is_ambiguous) shared.emplace(key, summary);
      }
      compare_table(record, summary);
    }
    return {};
  }

  void compare_table(const NamedTableRecord& record, const TreeSummary& summary) {
    // The recorded depth is an upper bound: 3 passes for a deepest leaf at 2, while 2 for a leaf
    // at 3 is an issue. The count has to match exactly.
    if (summary.deepest && record.depth < summary.deepest->depth) {
      ctx_.record(I::TreeDepthMismatch{record.root, record.depth, summary.deepest->page,
                                       summary.deepest->depth});
    }
    if (record.count != summary.entries) {
      ctx_.record(
          I::NamedTableEntryCountMismatch{record.name, record.hash, record.count, summary.entries});
    }
  }

  IntegrityWalkContext& ctx_;
  const CommitSlot& slot_;
  std::vector<NamedTableRecord> records_;
  std::set<std::uint32_t> ambiguous_;
};

}  // namespace

Result<void, StorageError> check_named_tables(IntegrityWalkContext& ctx, const CommitSlot& slot) {
  return NamedTableCheck(ctx, slot).run();
}

}  // namespace orvanta
