#include "sql/select/fused/fused_chunks.h"

namespace orvanta::sql::select {

Result<std::optional<std::vector<PageId>>, SqlError> table_subtrees(ReadTxn& txn, const TableSchema& table) {
  using None = std::optional<std::vector<PageId>>;
  auto handle = txn.open_table(table.name);
  if (!handle) return std::unexpected(SqlError(std::move(handle.error())));
  struct Part {
    PageId id;
    bool leaf = false;  // known to be a leaf: not opened again
  };
  std::vector<Part> cut{{handle->root}};
  for (std::size_t depth = 0; cut.size() < kParallelLeaves; ++depth) {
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
        next.push_back(Part{part.id, true});
        continue;
      }
      if (page->page_type() != PageType::Branch) {
        return std::unexpected(
            SqlError(StorageError::InvalidPageType{part.id, static_cast<std::uint16_t>(page->page_type())}));
      }
      opened = true;
      const std::size_t children = page->cell_count() + (page->right_child() != kInvalidPageId ? 1 : 0);
      for (std::size_t i = 0; i < children; ++i) next.push_back(Part{branch_node::child_at(*page, i)});
    }
    cut = std::move(next);
    if (!opened) return None();  // every part a leaf, fewer than 256 of them
  }
  std::vector<PageId> ids;
  ids.reserve(cut.size());
  for (const Part& part : cut) ids.push_back(part.id);
  return None(std::move(ids));
}

}  // namespace orvanta::sql::select
