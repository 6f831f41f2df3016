// Page accounting of a committed state: every page id below the high-water
// mark must be in use exactly once: a page of a tree (the default tree, the
// named-table tree, every named table), of an overflow chain, of the
// deferred-free chain, or an entry of the deferred-free list. A page in none
// of them has leaked; a page in two is about to be corrupted.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "txn/pending_free.h"
#include "txn_test_support.h"

namespace orvanta::test {

// Keys "row1000", "row1001", ... of the rows whose pages the tests follow.
inline std::string row_key_1000(int i) { return "row" + std::to_string(1000 + i); }

// Where each page is used: page id -> what uses it.
using PageUse = std::map<PageId, std::vector<std::string>>;

inline void account_chain(ReadTxn& r, PageId first, PageUse& use) {
  for (PageId id = first; id != 0;) {
    use[id].push_back("overflow");
    auto page = r.page_cached(id);
    ASSERT_TRUE(page.has_value());
    id = (*page)->next_page();
  }
}

inline void account_tree(ReadTxn& r, PageId root, const std::string& what, PageUse& use) {
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    use[id].push_back(what);
    auto page = r.page_cached(id);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    const Page& p = **page;
    if (p.page_type() == PageType::Branch) {
      for (std::size_t i = 0; i < p.cell_count(); ++i) stack.push_back(branch_node::child_at(p, i));
      stack.push_back(p.right_child());
      continue;
    }
    for (std::size_t i = 0; i < p.cell_count(); ++i) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(p, i);
      if (cell.value_type == ValueType::Overflow) {
        account_chain(r, OverflowRef::decode(cell.value).first_page, use);
      }
    }
  }
}

// The uses of every page of the committed state of `manager`.
inline PageUse account_pages(TxnManager& manager) {
  PageUse use;
  auto r = manager.begin_read();
  const CommitSlot& s = r->snapshot();
  account_tree(*r, s.root, "default", use);
  if (s.named_table_root != CommitSlot::kNoPage) {
    account_tree(*r, s.named_table_root, "names", use);
    auto tables = manager.table_descriptors();
    EXPECT_TRUE(tables.has_value());
    for (const auto& [name, d] : tables.value()) {
      auto handle = r->open_table(name);
      EXPECT_TRUE(handle.has_value());
      account_tree(*r, handle->root, "table " + name, use);
    }
  }
  auto list = load_pending_free(s, [&](PageId id) { return r->page_cached(id); });
  EXPECT_TRUE(list.has_value()) << list.error().message();
  for (PageId id : list->chain_ids()) use[id].push_back("free chain");
  for (const PendingFreeEntry& e : list->entries()) use[e.page].push_back("free entry");
  return use;
}

inline void expect_no_leak(TxnManager& manager) {
  const PageUse use = account_pages(manager);
  const std::uint32_t hwm = manager.stats().high_water_mark;
  for (PageId id = 0; id < hwm; ++id) {
    auto it = use.find(id);
    if (it == use.end()) {
      ADD_FAILURE() << "page " << id << " leaked";
    } else if (it->second.size() != 1) {
      ADD_FAILURE() << "page " << id << " used " << it->second.size() << " times ("
                    << it->second.front() << ", " << it->second.back() << ")";
    }
  }
  EXPECT_LE(use.size(), hwm);
}

// The pages of the committed state's trees and chains (not the free list).
inline std::set<PageId> live_pages(TxnManager& manager) {
  std::set<PageId> out;
  for (const auto& [id, uses] : account_pages(manager)) {
    if (uses.front() != "free chain" && uses.front() != "free entry") out.insert(id);
  }
  return out;
}

// The ids a write transaction's ready list would hand out.
inline std::set<PageId> ready_pages(WriteTxn& w) {
  FreeChunkList copy = w.context().allocator.ready;
  std::set<PageId> out;
  while (auto id = copy.pop()) out.insert(*id);
  return out;
}

}  // namespace orvanta::test
