// The WITH (key = value, ...) options of CREATE INDEX ... USING GIN / FTS / ANN.
//
// Layer: sql/frontend. Keys are ASCII case-insensitive; values are
// identifiers or quoted strings; a key given twice keeps its last value.
// Every refusal is SqlError::Unsupported.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/parser/ast.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::frontend {

// "ops": jsonb_ops (the default) or jsonb_path_ops.
Result<GinOpclass, SqlError> parse_gin_options(std::span<const parser::Expr> with);

// "config": a text search configuration name (english when absent); the
// configuration id (0 simple, 1 english).
Result<std::uint8_t, SqlError> parse_fts_options(std::span<const parser::Expr> with);

struct AnnOptions {
  AnnMetric metric = AnnMetric::L2;
  std::vector<std::string> filter_columns;  // lower-cased, in order
};
// "metric": l2 (default), ip / inner / inner_product, cosine; "filters": a
// comma-separated column list.
Result<AnnOptions, SqlError> parse_ann_options(std::span<const parser::Expr> with);

}  // namespace orvanta::sql::frontend
