// The approximate top-k plan: `ORDER BY v <op> q LIMIT k` answered through an
// ANN index on v. Picks the index, splits the WHERE clause into attribute
// filters the index applies during its search and residual conditions
// evaluated on the rows it returns, and turns each filter into the set of
// stored key encodings it admits.
//
// Layer: sql/plan. The plan owns copies of everything it needs (query vector,
// residual expression), so it does not borrow from the statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "sql/frontend/expr.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::plan {

// One equality or IN conjunct pushed into the index: `position` indexes the
// ANN index's filter-column list; the values are already of the column's type.
struct AnnFilterTerm {
  std::size_t position = 0;
  std::vector<Value> values;  // at least one, in written order
};

// The admitted key encodings (encode_index_key_value under the column's
// collation) of one term.
struct AnnFilterSet {
  std::size_t position = 0;
  std::unordered_set<std::string> keys;
};

struct AnnTopkPlan {
  std::optional<Expr> residual;            // WHERE conjuncts not pushed into the index
  std::vector<std::uint16_t> filter_columns;  // the index's filter columns, index order
  std::vector<AnnFilterSet> constraints;
  std::vector<float> query;                // length == dimension
  std::size_t column = 0;                  // the VECTOR column's position
  std::uint64_t limit = 1;                 // at least 1
  std::uint64_t offset = 0;
  std::uint16_t dimension = 0;
  std::uint8_t metric = 0;                 // 0 l2, 1 inner, 2 cosine
};

// The first ANN index of `table` with `metric` whose one key part is the
// plain column `column`; null when none.
const IndexSchema* find_ann_index(const TableSchema& table, std::uint8_t metric, std::size_t column);

// Walks the AND-conjuncts of `where` left to right: `column = constant` and
// `column IN (constants)` on a filter column, whose constants evaluate
// without a row to values of the column's type, become terms; every other
// conjunct is copied into `residual`. Never fails.
void split_ann_filters(const Expr& where, std::span<const std::uint16_t> filter_columns,
                       const TableSchema& table, std::vector<AnnFilterTerm>& terms,
                       std::vector<Expr>& residual);

// The residual conditions joined by AND, left-deep in order; none when empty.
std::optional<Expr> conjoin_residuals(std::vector<Expr> residual);

std::vector<AnnFilterSet> build_ann_filter_sets(std::vector<AnnFilterTerm> terms,
                                                std::span<const std::uint16_t> filter_columns,
                                                const TableSchema& table);

// The ANN plan of `select` over `table`, or none when the statement does not
// qualify (no vector ORDER BY form, no constant query, no ANN index of the
// operator's metric, no single INTEGER primary key, a WHERE clause without a
// filter-column conjunct, LIMIT 0). Errors: the query dimension check and
// LIMIT/OFFSET evaluation.
Result<std::optional<AnnTopkPlan>, SqlError> plan_ann_topk(const frontend::SelectStmt& select,
                                                           const TableSchema& table);

}  // namespace orvanta::sql::plan
