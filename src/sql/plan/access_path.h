// Access paths: how one table access of a statement reaches its rows, and the
// rule-based planner that picks one from the table's schema, its indexes and
// the WHERE clause.
//
// Layer: sql/plan. There is no cost model and no statistics: the choice
// depends only on the schema, the shape of the WHERE clause and the constant
// values in it (bound parameters included, read from the calling thread's
// statement cells, so one prepared statement may plan differently per run).
// Planning never fails: a shape the planner cannot use falls through to the
// next rule and finally to a full scan. The planner never splits off a
// residual predicate: scans apply the whole WHERE clause to the rows a path
// yields, and the `exact` flags only say that the key alone already enforces
// every conjunct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/frontend/expr.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql::plan {

using frontend::BinaryOperator;

// One bound on one key column: `op` is Lt, Gt, LtEq or GtEq; Gt and GtEq are
// lower bounds. `value` is coerced to the column's type and normalised for the
// key's collation.
struct KeyBound {
  BinaryOperator op = BinaryOperator::GtEq;
  Value value;

  bool is_lower() const noexcept {
    return op == BinaryOperator::Gt || op == BinaryOperator::GtEq;
  }
};

// Every row of the table, in primary-key order.
struct FullScan {};

// One row by its whole primary key: one value per key column, in key order.
struct PkLookup {
  std::vector<Value> values;
  bool exact = false;
};

// The rows whose leading primary-key columns equal `values`; `prefix` is
// their key encoding, concatenated.
struct PkPrefixScan {
  KeyBuffer prefix;
  std::vector<Value> values;
  // Every conjunct of the WHERE is one of the equalities the prefix encodes,
  // each of its column's own type: the rows under the prefix are exactly
  // the rows the WHERE keeps.
  bool decides_where = false;
};

// The rows whose (single) primary-key column satisfies every bound; `start`
// is the encoding of the greatest lower bound (empty: from the first row).
// `operator_bounds`: a bound is the value of an operator over constants
// (id BETWEEN 5 + 5 AND 30), not one written as a literal, parameter or call.
struct PkRangeScan {
  KeyBuffer start;
  std::vector<KeyBound> bounds;
  std::size_t key_columns = 1;
  bool exact = false;
  bool operator_bounds = false;
};

// A walk of one secondary index: the leading `equality_columns` key parts
// equal the values encoded in `prefix`, the next key part satisfies `bounds`.
// `columns` are the table positions of the key parts (empty for an index on
// an expression).
struct IndexScan {
  std::string index_name;
  std::string index_table;  // storage tree, see index_table_name
  KeyBuffer prefix;
  std::vector<KeyBound> bounds;
  std::vector<std::uint16_t> columns;
  std::size_t equality_columns = 0;
  bool unique = false;
  // Point probes (`probed`): under `prefix`, only the entries whose next key
  // part encodes as one of `probes` (ascending, distinct, each a whole key
  // part) are read, one short walk each; `bounds` is then empty. A reader
  // that ignores them walks all of `prefix`, rows the filter still narrows.
  std::vector<KeyBuffer> probes;
  bool probed = false;
  // The conjunct of the WHERE the probes come from, when it is true on every
  // entry they reach (the key part is stored unnormalised): a walk may leave
  // it untested (listed_keys_filter.h). Only compared, never read.
  const Expr* decided = nullptr;
};

// The key prefixes an IndexScan walks, in order: `prefix`, or `prefix`
// followed by each probe.
std::vector<KeyBuffer> index_walk_prefixes(const IndexScan& scan);

// A lookup in an inverted (GIN or full-text) index: the rows whose indexed
// value holds every one of `terms` (sorted, distinct, never empty). `query`
// is the whole WHERE clause; `recheck` says whether a row found through the
// terms may still fail it. `kind` is 0 for GIN, 1 for full text.
struct InvertedScan {
  Expr query;
  std::string index_table;
  std::vector<KeyBuffer> terms;
  std::uint8_t kind = 0;
  std::uint8_t opclass_or_config = 0;
  std::uint16_t column = 0;
  bool recheck = true;
};

// The variants, in the order EXPLAIN and the scans switch on.
using AccessPath =
    std::variant<FullScan, PkLookup, PkPrefixScan, PkRangeScan, IndexScan, InvertedScan>;

// The planner's reading of one conjunct: `column op value`.
struct ComparisonTerm {
  Value value;
  std::size_t column = 0;
  BinaryOperator op = BinaryOperator::Eq;
};

// Chooses the access path of one table access under `where` (none: no WHERE
// clause). With `allow_inverted` false the result is never an InvertedScan.
// A secondary index reads, beside the comparison terms, each BETWEEN as its
// two range terms and a conjunct that lists one column's values as point
// probes (index_probes.h); a probe set outranks a range on the same part.
// An operator over constants (id <= $1 + 9) bounds keys like its value; when
// any part of `where` that reads no row fails to evaluate (a bound, a list
// item, a call's argument), no operator bounds the path, so that the filter
// evaluates that part on the rows and meets the error.
AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool allow_inverted);

// The conjuncts of an AND tree, left to right; any other node is one conjunct.
std::vector<const Expr*> split_conjuncts(const Expr& where);

// `column op constant` (either order, the operator flipped for a constant on
// the left) for =, <, >, <=, >=; none for any other shape.
std::optional<ComparisonTerm> analyze_comparison(const Expr& conjunct, const TableSchema& table);

// The value of an expression that does not depend on the row: a literal, a
// bound parameter, or a deterministic call, cast or operator over constants
// evaluated once; none when that evaluation fails.
std::optional<Value> constant_value(const Expr& expr);

// The comparison `op value` coerced to a key column of type `type`; none when
// the conjunct cannot bound such a key (the operator may change, e.g. an
// INTEGER key with `> 2.5` becomes `>= 3`).
std::optional<KeyBound> bound_literal(DataType type, BinaryOperator op, const Value& value);

// Whether a key on column `c` is stored normalised (TEXT under a collation
// other than Binary, INTERVAL by length): its encoding is not the value's
// own, so no exact key lookup serves it.
bool is_normalised(const TableColumn& c);

// Whether a partial index with predicate `predicate` (null: none) may serve a
// query with this WHERE clause.
bool predicate_implied(const Expr* predicate, const Expr& where,
                       const std::vector<const Expr*>& conjuncts);

// Whether an IndexScan path delivers its rows in primary-key order.
bool index_range_on_primary_key(const TableSchema& table, const AccessPath& path);

// Whether an IndexScan path's entries stand in primary-key order: a range on
// the key (index_range_on_primary_key), or, on a single-column key under the
// binary collation, a walk without bounds that fixes every column of a
// non-unique B-tree index over plain columns by equality (its entries then
// continue with the primary key).
bool index_walk_yields_key_order(const TableSchema& table, const AccessPath& path);

// Whether `path` delivers its rows in ascending primary-key order: the table
// walks and key lookups always, an index walk when index_walk_yields_key_order
// says so. An inverted lookup is not counted.
bool path_yields_key_order(const TableSchema& table, const AccessPath& path);

// "__idx_{table}_{index}", the storage tree of a secondary index.
std::string index_table_name(std::string_view table, std::string_view index);

// The index terms a query value looks up under an inverted index kind (0 GIN,
// 1 full text) and its operator class or configuration: GIN keys (jsonb_ops
// without its member-name keys); the plain lexemes of a tsquery that any
// match must contain. None when the value gives no usable terms.
std::optional<std::vector<KeyBuffer>> inverted_query_terms(const Value& value, std::uint8_t kind,
                                                           std::uint8_t opclass_or_config);
// False only for a full-text query that is an AND of plain lexemes, which the
// terms decide alone.
bool inverted_needs_recheck(std::uint8_t kind, const Value& value);
// The inverted rule: a WHERE clause that is exactly `column @@ constant` or
// `column @> constant` over the column's first inverted index.
std::optional<InvertedScan> plan_inverted_scan(const TableSchema& table, const Expr& where);

// True when a Parameter node occurs anywhere in the expression.
bool expr_has_parameter(const Expr& expr);

// True when a window-function call is reachable through operators, casts,
// calls, CASE, COALESCE, array literals and quantified comparisons.
bool expr_contains_window_function(const Expr& expr);

// The number of IN, EXISTS and scalar subqueries reachable in the expression.
std::size_t count_subqueries(const Expr& expr);

}  // namespace orvanta::sql::plan
