// Row identity for duplicate elimination: the normalised key of a value under
// a collation, hash sets of row keys, the collation-aware RowSet, and the row
// multiplicities of INTERSECT ALL and EXCEPT ALL.
//
// Layer: sql/select. Keys compare with value_equals (NULL equals NULL, INTEGER
// 1 equals REAL 1.0, 0.0 equals -0.0, NaN equals nothing, not even itself) and
// hash with Value::hash, which agrees with it; RowSet and RowCounts store no
// row holding a NaN, which is new each time and never matched. Text is folded
// before comparison under NoCase (ASCII A-Z) and Rtrim (trailing spaces); an
// INTERVAL is compared by its total length in every column. Callers keep their
// own rows for output: a set stores keys only, so of several equal rows the
// first one offered survives, spelled as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

// The normalised form of one value for keys: an INTERVAL in canonical form
// whatever the collation; an ARRAY holding an INTERVAL with every element
// normalised under Binary (text inside arrays is never folded); TEXT folded
// under NoCase or Rtrim; anything else unchanged.
Value group_key(Value v, Collation collation);

// The key of a row: group_key of each value under the collation at its
// position (Binary past the end of `collations`).
Row collate_row_values(std::span<const Value> row, std::span<const Collation> collations);

// Whether a collation folds text (NoCase or Rtrim).
bool collation_folds(Collation c) noexcept;

struct RowKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const Value> key) const noexcept;
  std::size_t operator()(const Row& key) const noexcept { return (*this)(std::span<const Value>(key)); }
};
struct RowKeyEqual {
  using is_transparent = void;
  bool operator()(std::span<const Value> a, std::span<const Value> b) const noexcept;
  bool operator()(const Row& a, const Row& b) const noexcept {
    return (*this)(std::span<const Value>(a), std::span<const Value>(b));
  }
  bool operator()(const Row& a, std::span<const Value> b) const noexcept {
    return (*this)(std::span<const Value>(a), b);
  }
  bool operator()(std::span<const Value> a, const Row& b) const noexcept {
    return (*this)(a, std::span<const Value>(b));
  }
};

// A set of owned row keys.
class RowKeySet {
 public:
  explicit RowKeySet(std::size_t capacity = 0) { keys_.reserve(capacity); }
  bool contains(std::span<const Value> key) const { return keys_.find(key) != keys_.end(); }
  // True when an equal key was already present (`key` is then dropped and
  // the stored one kept); false when it was added.
  bool insert(Row key) { return !keys_.insert(std::move(key)).second; }
  std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::unordered_set<Row, RowKeyHash, RowKeyEqual> keys_;
};

// Rows seen so far under per-column collations. The keys lie back to back
// in one value array, found through an open-addressed table of key numbers:
// a few large blocks, not a node and a vector per row, so a set of millions
// of rows is released in one pass over contiguous memory.
class RowSet {
 public:
  RowSet(std::vector<Collation> collations, std::size_t capacity);
  // True when no equal row was present; the row is then added (as a copy,
  // normalised where a collation or an interval needs it).
  bool insert(std::span<const Value> row);
  bool contains(std::span<const Value> row) const;
  std::size_t size() const noexcept { return ends_.size(); }

 private:
  // Whether the row may be stored and probed as it is.
  bool plain(std::span<const Value> row) const;
  std::span<const Value> key(std::size_t k) const noexcept;
  // The slot holding a key equal to `row` (hashing to `hash`), or the empty
  // slot where it would go.
  std::size_t find_slot(std::span<const Value> row, std::size_t hash) const noexcept;
  void grow();

  std::vector<Collation> collations_;
  std::vector<Value> values_;        // every key's values, in insertion order
  std::vector<std::size_t> ends_;    // per key: the end of its values
  std::vector<std::size_t> hashes_;  // per key: its RowKeyHash
  std::vector<std::size_t> slots_;   // key number + 1, or 0 when empty; a power of two long
  bool normalizes_ = false;  // some collation is NoCase or Rtrim
};

// How often each row occurs, under the same identity as RowSet.
class RowCounts {
 public:
  explicit RowCounts(std::vector<Collation> collations, std::size_t capacity = 0);
  // Adds one to the row's count, entering the row first when it is absent.
  void add(std::span<const Value> row);
  // Takes one off the row's count when it is positive; false when the row is
  // absent or its count is already 0.
  bool take(std::span<const Value> row);

 private:
  Row key_of(std::span<const Value> row) const {
    return collate_row_values(row, collations_);
  }
  std::vector<Collation> collations_;
  std::unordered_map<Row, std::uint64_t, RowKeyHash, RowKeyEqual> counts_;
};

// A deep copy of a row list. With a cancel flag it is tested before rows 0,
// 256, 512, ... and after the last; a tripped flag drops the partial copy.
Result<std::vector<Row>, SqlError> clone_rows_cancellable(std::span<const Row> rows, const CancelFlag* cancel);

}  // namespace orvanta::sql::select
