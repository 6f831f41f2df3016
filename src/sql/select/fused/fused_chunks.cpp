#include "sql/select/fused/fused_chunks.h"

#include "page/key_order.h"

namespace orvanta::sql::select {

namespace {

// A separator of a branch page, copied out of the page; none past either end.
using Bound = std::optional<KeyBuffer>;

// Whether a part whose keys lie within [low, high] (separators, inclusive,
// none unbounded) may hold a key of `range`.
bool may_meet(const Bound& low, const Bound& high, const KeySpan& range) {
  if (range.lower && high && page::compare_keys(*high, *range.lower) < 0) return false;
  if (range.upper && low && page::compare_keys(*low, *range.upper) > 0) return false;
  return true;
}

using Cut = std::optional<std::vector<PageId>>;

// The table's tree cut level by level from the root: `passes` levels of
// branch pages opened when given, else levels until the cut has `at_least`
// parts; none when it has fewer than `at_least`.
Result<Cut, SqlError> cut_table(ReadTxn& txn, const TableSchema& table, const KeySpan& range,
                                std::size_t at_least, std::optional<std::size_t> passes) {
  using None = Cut;
  auto handle = txn.open_table(table.name);
  if (!handle) return std::unexpected(SqlError(std::move(handle.error())));
  struct Part {
    PageId id;
    bool leaf = false;  // known to be a leaf: not opened again
    Bound low;          // the separators around it in its parent
    Bound high;
  };
  std::vector<Part> cut{{handle->root, false, std::nullopt, std::nullopt}};
  for (std::size_t depth = 0; passes ? depth < *passes : cut.size() < at_least; ++depth) {
    if (depth >= kMaxTreeDepth) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
    if (cancel_requested(txn.cancel_token)) return std::unexpected(scan_interrupted());
    std::vector<Part> next;
    bool opened = false;
    for (const Part& part : cut) {
      if (part.leaf) {
        next.push_back(part);
        continue;
      }
      const SharedPage page = ORV_TRY(chunk_page(txn, part.id));
      if (page->page_type() == PageType::Leaf) {
        next.push_back(Part{part.id, true, part.low, part.high});
        continue;
      }
      if (page->page_type() != PageType::Branch) {
        return std::unexpected(
            SqlError(StorageError::InvalidPageType{part.id, static_cast<std::uint16_t>(page->page_type())}));
      }
      opened = true;
      const std::size_t children = page->cell_count() + (page->right_child() != kInvalidPageId ? 1 : 0);
      const auto separator = [&](std::size_t i) {
        const branch_node::Bytes key = branch_node::separator_at(*page, i).key;
        return Bound(KeyBuffer(key.begin(), key.end()));
      };
      for (std::size_t i = 0; i < children; ++i) {
        Bound low = i == 0 ? part.low : separator(i - 1);
        Bound high = i < page->cell_count() ? separator(i) : part.high;
        if (!may_meet(low, high, range)) continue;
        next.push_back(Part{branch_node::child_at(*page, i), false, std::move(low), std::move(high)});
      }
    }
    cut = std::move(next);
    if (!opened) break;  // every part a leaf
  }
  if (cut.size() < at_least) return None();
  std::vector<PageId> ids;
  ids.reserve(cut.size());
  for (const Part& part : cut) ids.push_back(part.id);
  return None(std::move(ids));
}

}  // namespace

Result<std::optional<std::vector<PageId>>, SqlError> table_subtrees(ReadTxn& txn, const TableSchema& table,
                                                                   const KeySpan& range) {
  return cut_table(txn, table, range, kParallelLeaves, std::nullopt);
}

Result<std::optional<std::vector<PageId>>, SqlError> table_leaves(ReadTxn& txn, const TableSchema& table,
                                                                 std::size_t at_least) {
  auto handle = txn.open_table(table.name);
  if (!handle) return std::unexpected(SqlError(std::move(handle.error())));
  // The depth of the first leaf: the leaves' depth, as far as the cut goes.
  std::size_t levels = 0;
  for (SharedPage page = ORV_TRY(chunk_page(txn, handle->root)); page->page_type() == PageType::Branch; ++levels) {
    if (levels >= kMaxTreeDepth) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
    page = ORV_TRY(chunk_page(txn, branch_node::child_at(*page, 0)));
  }
  return cut_table(txn, table, {}, at_least, levels);
}

}  // namespace orvanta::sql::select
