#include "buffer/btree_state.h"

namespace orvanta::path_cache {
namespace {

void remap_path(std::optional<TreePath>& path,
                std::span<const std::pair<PageId, PageId>> pairs) {
  if (!path) return;
  for (PathEntry& entry : *path) {
    for (const auto& [old_id, new_id] : pairs) {
      if (entry.page == old_id) {
        entry.page = new_id;
        break;
      }
    }
  }
}

}  // namespace

void remap_pages(TableState& state, std::span<const std::pair<PageId, PageId>> pairs) {
  if (pairs.empty()) return;
  remap_path(state.append_path, pairs);
  remap_path(state.delete_path, pairs);
}

void reset(TableState& state, PageId root) {
  state.root = root;
  clear(state);
}

void clear(TableState& state) {
  state.append_path.reset();
  state.delete_path.reset();
}

}  // namespace orvanta::path_cache
