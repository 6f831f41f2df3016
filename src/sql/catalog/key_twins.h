// Twins of a unique key: other encodings of values the dialect calls equal.
//
// Layer: sql/catalog. The key order keeps -0.0 below 0.0 and a NaN with the
// sign bit set below every number (each NaN payload its own key), while the
// comparison operators find -0.0 = 0.0 and every NaN one value. A unique
// index judges its keys by the dialect's equality: a key whose REAL items are
// zeros or NaNs is probed for its twins among the stored keys, which are left
// as they were written.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::catalog {

struct KeyTwin {
  KeyBuffer key;
  KeyBuffer value;
};

// The stored entry of the write transaction's tree `tree`, other than `key`
// itself, whose first `items` key items equal those of `key` under the
// dialect's equality; none when `key` holds a NULL or no REAL zero or NaN
// among them (the tree's own key order then decides), or no such entry is
// stored. A table's primary key passes every item (kAllItems).
inline constexpr std::size_t kAllItems = ~std::size_t{0};
Result<std::optional<KeyTwin>, SqlError> find_key_twin(WriteTxn& txn, std::string_view tree,
                                                        std::span<const std::uint8_t> key, std::size_t items);

// Calls `visit` on every stored entry of `tree` whose first `items` key
// items equal those of `key` under the dialect's equality, `key` itself
// included, in key order while `visit` returns true; false (nothing
// visited) when `key` holds a NULL or no REAL zero or NaN among them, so
// that a walk of the entries that start with its bytes finds them all.
using KeyTwinVisit = std::function<Result<bool, SqlError>(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> value)>;
Result<bool, SqlError> visit_key_twins(WriteTxn& txn, std::string_view tree, std::span<const std::uint8_t> key,
                                       std::size_t items, const KeyTwinVisit& visit);

// UniqueViolation for `index` at the first stored entry of `tree` that has a
// twin: the check of a unique index built over existing rows.
Result<void, SqlError> refuse_key_twins(WriteTxn& txn, std::string_view tree, std::string_view index,
                                        std::size_t items);

}  // namespace orvanta::sql::catalog
