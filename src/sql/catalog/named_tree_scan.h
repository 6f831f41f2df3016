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
Result<std::uint64_t, SqlError> delete_named_table_entries(WriteTxn& txn, std::string_view name, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return delete_named_table_entries(txn, name, &f, [](void* env, EntryBytes k, EntryBytes v) {
    return (*static_cast<Fn*>(env))(k, v);
  });
}

}  // namespace orvanta::sql::catalog
