// Databases for the tests of sync's database side: tables filled through the
// write transaction, raw entries of the named-table tree (shapes a commit
// never writes), and the walk of a table's pages through its SyncTree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/page_digest.h"
#include "sync/sync_tree.h"
#include "txn/page_file_support.h"
#include "txn/txn_test_support.h"

namespace orvanta::sync::db_test {

using orvanta::test::bytes;
using orvanta::test::commit_ok;
using orvanta::test::TestDb;

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes wire_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Key `i` of a filled table: fixed width, so key order is numeric order.
inline std::string row_key(int i, std::size_t width = 6) {
  std::string digits = std::to_string(i);
  return std::string(width - std::min(width, digits.size()), '0') + digits;
}

// Creates `table` (when asked) and writes rows [first, first + count) with
// values of `value_size` bytes.
inline void fill_table(TxnManager& manager, const std::string& table, int first, int count,
                       std::size_t key_width = 6, std::size_t value_size = 16,
                       bool create = true) {
  auto w = manager.begin_write();
  ASSERT_TRUE(w.has_value() && *w);
  if (create) {
    ASSERT_TRUE((*w)->create_table(table).has_value());
  }
  for (int i = first; i < first + count; ++i) {
    const std::string value(value_size, static_cast<char>('a' + i % 26));
    ASSERT_TRUE((*w)->table_insert(table, bytes(row_key(i, key_width)), bytes(value)).has_value());
  }
  commit_ok(std::move(*w));
}

// Puts a raw entry into the named-table tree and commits it, with the
// descriptor of the existing table `carrier`, whose rewrite makes the commit
// write the tree.
inline void put_named_entry(TestDb& db, const std::string& carrier, const std::string& name,
                            const std::string& value, ValueType type = ValueType::Inline) {
  auto w = db.writer();
  const std::vector<std::string> rewritten{carrier};
  ASSERT_TRUE(w->force_descriptor_rewrite(rewritten).has_value());
  ASSERT_TRUE(w->load_named_table_tree().has_value());
  // An overflow value is written as a chain of its own.
  std::optional<StagedValue> chain;
  if (type == ValueType::Overflow) {
    auto staged = w->write_overflow_chain(bytes(value));
    ASSERT_TRUE(staged.has_value());
    chain = *staged;
  }
  TableState& names = *w->named_table_tree();
  TreePath path;
  auto leaf = btree::descend_path(w->context(), names.root, bytes(name), path);
  ASSERT_TRUE(leaf.has_value());
  ASSERT_TRUE(btree::insert(w->context(), names, bytes(name), type,
                            chain ? chain->cell_value() : bytes(value), path, *leaf, nullptr)
                  .has_value());
  commit_ok(std::move(w));
}

// The descriptor bytes of `table` as committed.
inline std::string descriptor_of(TxnManager& manager, const std::string& table) {
  auto all = manager.table_descriptors();
  EXPECT_TRUE(all.has_value());
  for (const auto& [name, d] : *all) {
    if (name == table) {
      const auto raw = d.encode();
      return std::string(raw.begin(), raw.end());
    }
  }
  ADD_FAILURE() << "no table " << table;
  return {};
}

inline const LocalTable* find_table(const LocalTableList& list, std::string_view name) {
  for (const LocalTable& table : list.tables) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

// Every record of a tree, asking for digests top-down as a peer would.
inline std::vector<DiffEntry> walk_entries(SyncTree& tree) {
  std::vector<DiffEntry> out;
  std::vector<PageId> stack{tree.root_page()};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    auto digest = page_digest(tree, id);
    EXPECT_TRUE(digest.has_value()) << digest.error().message();
    if (!digest) return out;
    if (digest->page_type == 2) {
      auto entries = leaf_entries(tree, id);
      EXPECT_TRUE(entries.has_value()) << entries.error().message();
      if (entries) out.insert(out.end(), entries->begin(), entries->end());
    }
    stack.insert(stack.end(), digest->children.rbegin(), digest->children.rend());
  }
  return out;
}

}  // namespace orvanta::sync::db_test
