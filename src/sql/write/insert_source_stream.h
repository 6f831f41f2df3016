// The source of INSERT ... SELECT read a chunk at a time instead of whole.
//
// Layer: sql/write. The query of INSERT ... SELECT normally runs to its end
// before the first row is written, so that a statement reading the table it
// writes sees that table as it was; its rows are then all held at once. A
// source that names columns of one other plain table, nothing else, is read
// here in chunks instead: the walk copies at most a chunk of stored entries,
// stops, and resumes after the last one once the chunk's rows are written.
// No walk is open while rows are written (the transaction may then move its
// pages out), and memory holds one chunk, not the table.
//
// The gate admits only statements where nothing the insert does can change
// what the source reads, and where the rows come in the order the query
// would give them: a plain SELECT of column references (or `*`) from one
// plain table other than the target, in primary-key order (no WHERE, so no
// index walk); a target without enabled triggers and without ON CONFLICT DO
// UPDATE; no WITH list; a source without VIRTUAL columns among those read
// (their expressions could fail where the query would fail before any
// write). Every value is the one the query's projection gives, so the rows
// written, their errors and the bytes stored are the same.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "sql/rows/decode_plan.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::frontend {
struct InsertStmt;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// Rows of the source held at most per chunk (with at most CopyBatch::kMaxBytes
// of their stored bytes). Process-wide; 0 materialises every source, the road
// the tests compare against. Setting returns the previous count.
std::size_t insert_source_chunk_rows() noexcept;
std::size_t set_insert_source_chunk_rows(std::size_t rows) noexcept;

struct StreamedSource {
  const TableSchema* table = nullptr;
  std::vector<std::size_t> columns;  // per output column, its position in `table`
  std::vector<bool> last_use;        // per output column: no later one reads its position
  DecodePlan decode;                 // the positions in `columns`
};

// The statement's source read in chunks, or none when the gate refuses it
// (the query then runs whole).
std::optional<StreamedSource> streamed_insert_source(const catalog::Catalog& catalog,
                                                     const frontend::InsertStmt& stmt, const TableSchema& target);

// The walk behind the template below.
using SourceRowFn = Result<void, SqlError> (*)(void*, std::span<Value>);
Result<void, SqlError> stream_source_rows(WriteTxn& txn, const StreamedSource& source, void* env, SourceRowFn row);

// Hands every source row to `row(values)` (full width; the positions in
// `columns` are filled, and may be moved from) in primary-key order.
template <class RowFn>
Result<void, SqlError> stream_source_rows(WriteTxn& txn, const StreamedSource& source, RowFn&& row) {
  using Fn = std::remove_reference_t<RowFn>;
  return stream_source_rows(txn, source, &row, [](void* env, std::span<Value> values) -> Result<void, SqlError> {
    return (*static_cast<Fn*>(env))(values);
  });
}

}  // namespace orvanta::sql::write
