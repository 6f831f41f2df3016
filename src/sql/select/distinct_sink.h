// SELECT DISTINCT, and the SELECT of an IN (subquery), answered as the rows
// stream past: each row is projected and compared with the rows kept so far,
// and only a row that brings a new output row is kept, so memory follows the
// number of distinct output rows, not the rows the source makes.
//
// Layer: sql/select. Two identities decide which rows are new:
//   - DISTINCT: the plain road's (distinct.h): the output row under the
//     output columns' collations, NULL equal to NULL;
//   - members (SelectStmt::members_only, one output column): the value's type
//     and the equality of the member set IN builds (frontend::ValueSetEqual),
//     so that the set, its NULL flag and the types it holds come out as over
//     every row.
// finish() runs the plain road over the kept rows, which are the first row of
// each output row in input order: it projects them again, de-duplicates,
// sorts and cuts them, and so answers what it answers over every row. Only
// deterministic select lists and ORDER BY keys qualify, so a kept row
// projects as it did here. Errors are the plain road's: an ORDER BY key
// evaluated on the source row is computed here for every row and its first
// error wins over the first projection error, which is kept until no key
// error can come; statements whose LIMIT, OFFSET or ORDER BY position the
// road would refuse before any row are not served. The kept rows and the
// DISTINCT set are held in contiguous blocks (RowSet), so dropping a sink
// of millions of rows, as a cancel does, takes no more than a pass over them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/plan/scan.h"
#include "sql/rows/column_map.h"
#include "sql/select/output_producers.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_result.h"
#include "sql/select/row_set.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

class DistinctSink final : public plan::RowSink {
 public:
  // None when the statement is not served; `input` (rows that passed WHERE)
  // must outlive the sink.
  static std::unique_ptr<DistinctSink> prepare(const PipelineInput& input);
  // Whether prepare would serve the statement, without making a sink.
  static bool serves(const PipelineInput& input);
  DistinctSink(const DistinctSink&) = delete;  // the scope points at the map
  DistinctSink& operator=(const DistinctSink&) = delete;

  Result<bool, SqlError> row(Row& row) override;
  // The statement's result over every row received.
  Result<QueryResult, SqlError> finish();
  // Source rows held: one per distinct output row seen so far.
  std::size_t rows_held() const noexcept { return kept_ends_.size(); }

 private:
  struct MemberHash {
    std::size_t operator()(const Value& v) const noexcept;
  };
  struct MemberEqual {
    bool operator()(const Value& a, const Value& b) const noexcept;
  };

  explicit DistinctSink(const PipelineInput& input);
  // Whether the projected row is the first of its kind.
  bool first_of_kind(Row& projected);

  const PipelineInput& input_;
  ColumnMap map_;
  eval::EvalScope scope_;
  std::vector<Expr> bound_;  // the select list's and keys' expressions, bound
  std::vector<OutputProducer> producers_;
  std::vector<const Expr*> source_keys_;  // ORDER BY items evaluated on the source row
  std::optional<RowSet> rows_seen_;       // DISTINCT
  std::unordered_set<Value, MemberHash, MemberEqual> members_seen_;  // members
  Row projected_;  // the current row's output, its storage reused
  // The kept source rows back to back, each ending at its kept_ends_ entry:
  // a few large blocks that a cancelled statement releases at once, where a
  // vector per row would be freed row by row.
  std::vector<Value> kept_values_;
  std::vector<std::size_t> kept_ends_;
  std::optional<SqlError> projection_error_;  // the first, while key errors may still come
  std::size_t received_ = 0;
};

}  // namespace orvanta::sql::select
