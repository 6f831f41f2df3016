// Whole-tree and ranged walks over named trees, for the catalog load and the
// index builds: inside the write transaction (seeing its uncommitted pages)
// and inside a read transaction (seeing its snapshot).
//
// Layer: sql/catalog. Every live entry is handed to a callback in ascending
// key order; tombstones are skipped, overflow values are read in full first.
// Inline key and value bytes are valid only during the call. The cancel token
// is tested before every entry, the read budget is charged for every value,
// and the number of entries visited (tombstones included) is added once, when
// the walk ends, to the manager's entry counter and to the scan counters
// registered for it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "buffer/shared_page.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ReadTxn;
class WriteTxn;
}  // namespace orvanta

namespace orvanta::sql::catalog {

using EntryBytes = std::span<const std::uint8_t>;
// Go-on flag: false ends the walk successfully.
using RangeVisitor = Result<bool, SqlError> (*)(void* env, EntryBytes key, EntryBytes value);
using TreeVisitor = Result<void, SqlError> (*)(void* env, EntryBytes key, EntryBytes value);

// Entries at or after `start` (empty: the first entry) of the write
// transaction's table `name`.
Result<void, SqlError> scan_named_table_write(WriteTxn& txn, std::string_view name,
                                              EntryBytes start, void* env, RangeVisitor visit);
// The same backward, in descending key order, from the last entry whose key
// is below `below` (empty: the table's last entry).
Result<void, SqlError> scan_named_table_write_back(WriteTxn& txn, std::string_view name, EntryBytes below,
                                                   void* env, RangeVisitor visit);
// Up to `most` leaves of the write transaction's table `name` in key order
// into `out` (cleared first), each a counted reference to its body: from the
// leaf that holds the first entry at or after `start` (empty: the first
// entry), whose slot goes to `first_slot`, on. Leaves the transaction moved
// out are read back as WriteTxn::read_leaving_spilled leaves them; a caller
// that holds the bodies only reads them. The cancel token is tested before
// each leaf, and the entries from `first_slot` on are counted and their
// values charged as the walks above do. True when the last leaf in `out` is
// the tree's last.
Result<bool, SqlError> table_leaves_write(WriteTxn& txn, std::string_view name, EntryBytes start,
                                          std::size_t most, std::vector<SharedPage>& out, std::size_t& first_slot);
// Every entry of the write transaction's tree `name`; TableNotFound (wrapped)
// when there is no such tree.
Result<void, SqlError> scan_named_tree(WriteTxn& txn, std::string_view name, void* env,
                                       TreeVisitor visit);
// Every entry of the read transaction's tree `name`. The callback's error is
// returned as it is; storage failures come back wrapped.
Result<void, SqlError> scan_named_tree_read(ReadTxn& txn, std::string_view name, void* env,
                                            TreeVisitor visit);

// Deletes the entries of the write transaction's table `name` for which
// `choose` returns true, each handed over as scan_named_table_write hands it
// (tombstones are neither handed over nor deleted): one walk chooses, a
// second deletes leaf by leaf (WriteTxn::table_delete_picked). The number
// deleted. An error of `choose` comes before anything is deleted.
Result<std::uint64_t, SqlError> delete_named_table_entries(WriteTxn& txn, std::string_view name, void* env,
                                                           RangeVisitor choose);

// The same walks with any callable as visitor.
template <class F>
Result<void, SqlError> scan_named_tree(WriteTxn& txn, std::string_view name, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return scan_named_tree(txn, name, &f, [](void* env, EntryBytes k, EntryBytes v) {
    return (*static_cast<Fn*>(env))(k, v);
  });
}
template <class F>
Result<void, SqlError> scan_named_tree_read(ReadTxn& txn, std::string_view name, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return scan_named_tree_read(txn, name, &f, [](void* env, EntryBytes k, EntryBytes v) {
    return (*static_cast<Fn*>(env))(k, v);
  });
}
template <class F>
Result<void, SqlError> scan_named_table_write(WriteTxn& txn, std::string_view name,
                                              EntryBytes start, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return scan_named_table_write(txn, name, start, &f, [](void* env, EntryBytes k, EntryBytes v) {
    return (*static_cast<Fn*>(env))(k, v);
  });
}
template <class F>
Result<void, SqlError> scan_named_table_write_back(WriteTxn& txn, std::string_view name, EntryBytes below, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return scan_named_table_write_back(txn, name, below, &f, [](void* env, EntryBytes k, EntryBytes v) {
    return (*static_cast<Fn*>(env))(k, v);
  });
}

template <class F>
Result<std::uint64_t, SqlError> delete_named_table_entries(WriteTxn& txn, std::string_view name, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return delete_named_table_entries(txn, name, &f, [](void* env, EntryBytes k, EntryBytes v) {
    return (*static_cast<Fn*>(env))(k, v);
  });
}

}  // namespace orvanta::sql::catalog
