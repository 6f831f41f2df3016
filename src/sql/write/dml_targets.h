// The target rows of an UPDATE or DELETE: collected in full inside the write
// transaction before any row changes, then filtered by the WHERE clause.
//
// Layer: sql/write. The scan follows the planner's access path for the WHERE
// (inverted paths off) but never evaluates the WHERE itself: the key narrows
// the rows, the filter decides. An index entry whose table row is missing
// yields nothing (a row deleted earlier in the same statement).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql {
struct Expr;
}

namespace orvanta::sql::write {

// One candidate row: its primary key exactly as stored, and every column of
// the row in column order (VIRTUAL columns computed).
struct TargetRow {
  KeyBuffer key;
  Row row;
};
using UpdateTargets = std::vector<TargetRow>;

// Whether a decoded row stays among the targets.
using TargetKeep = std::function<Result<bool, SqlError>(const Row&)>;

// The rows the access path for `where` reaches, in key order (index order
// for an index walk), less those `keep` (when given) turns down. Storage
// failures come back wrapped, as do those of `keep`; cancellation is "the
// operation was cancelled". `where_decided`, when given, is set when the key
// alone enforces the whole WHERE (every row returned satisfies it).
Result<UpdateTargets, SqlError> scan_dml_targets(WriteTxn& txn, const TableSchema& schema, const Expr* where,
                                                 bool* where_decided = nullptr, const TargetKeep* keep = nullptr);

// Whether a stored row, its primary key and its row value as stored, is a
// target; it decodes what it reads.
using StoredTargetKeep = std::function<Result<bool, SqlError>(std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> value)>;

// Deletes every stored row `keep` takes: a walk over the table's leaves
// chooses, a second removes the chosen cells leaf by leaf, each leaf copied
// at most once; the number deleted. The table must have nothing to keep
// beside its rows (no secondary index, child table or trigger). An error of
// `keep` comes before any row is deleted.
Result<std::uint64_t, SqlError> delete_dml_targets(WriteTxn& txn, const TableSchema& schema,
                                                   const StoredTargetKeep& keep);

// Whether a WHERE result selects its row: NULL, FALSE and INTEGER 0 do not;
// TRUE, other integers and every value of another type do.
bool where_selects(const Value& result);

// Keeps, in order, the targets whose row makes `where` select (all without a
// WHERE). The first evaluation error ends the filter.
Result<void, SqlError> filter_targets_by_where(WriteTxn& txn, const TableSchema& schema, const Expr* where,
                                               UpdateTargets& targets);

}  // namespace orvanta::sql::write
