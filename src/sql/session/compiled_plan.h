// CompiledPlan: what a cached statement carries once compiled against one
// catalog generation, and the run that installs exactly the per-thread state
// the plan says it needs.
//
// Layer: sql/session. A plan is immutable once built (its caches aside, which
// guard themselves); it is shared by the cache entry and by every run. A plan
// must give exactly the answers of the general road for the same statement,
// transaction and parameters.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/session/connection.h"
#include "sql/session/statement_cache.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class ReadTxn;
class WriteTxn;
}  // namespace orvanta
namespace orvanta::sql::frontend {
struct Statement;
}

namespace orvanta::sql::session {

class Session;

// The transaction the session admitted for the run: the write transaction
// (explicit or statement-owned), else the read-only snapshot.
struct AdmittedTxn {
  WriteTxn* write = nullptr;
  ReadTxn* read = nullptr;
};

// Rows read one at a time from a read transaction the stream owns; dropping
// the stream ends the transaction.
class RowStream {
 public:
  virtual ~RowStream() = default;
  // The next row, or none at the end.
  virtual Result<std::optional<Row>, SqlError> next() = 0;
  virtual const std::vector<std::string>& column_names() const = 0;
};

// The answer of `stream_rows`: a stream, or the transaction handed back when
// the plan does not stream.
struct StreamOutcome {
  std::unique_ptr<RowStream> stream;
  std::unique_ptr<ReadTxn> returned;
};

struct CompiledPlan {
  virtual ~CompiledPlan() = default;

  virtual Result<ExecutionResult, SqlError> execute(Session& session, const frontend::Statement& stmt,
                                                    std::span<const Value> params,
                                                    AdmittedTxn txn) const = 0;
  // Rows of the plan from `txn`, taken over by the call.
  virtual Result<StreamOutcome, SqlError> stream_rows(std::unique_ptr<ReadTxn> txn, Session& session,
                                                      const frontend::Statement& stmt,
                                                      std::span<const Value> params) const;
  // The plan run on the session's open read-only snapshot; none when the plan
  // does not run there.
  virtual std::optional<Result<ExecutionResult, SqlError>> execute_in_read_snapshot(
      ReadTxn& txn, Session& session, const frontend::Statement& stmt, std::span<const Value> params) const;
  // Whether the parameters must be installed for the run.
  virtual bool needs_parameter_scope() const = 0;
  // Whether the plan evaluates nothing that reads the statement clock or the
  // session time zone.
  virtual bool is_clock_free() const = 0;
  // The same for one run with these parameters; a plan whose fallback then
  // takes the general road installs the clock cells itself.
  virtual bool is_clock_free_with(std::span<const Value>) const { return is_clock_free(); }
  // Whether the statement timestamp must be installed for the run.
  virtual bool needs_statement_timestamp() const = 0;
};

// Runs `plan` in the transaction the session admitted: a pending savepoint is
// materialised before a writing statement; zone, clock and parameters are
// installed as far as the plan needs them and restored on every way out
// (the executors' default run_compiled_plan).
Result<ExecutionResult, SqlError> run_compiled_plan_body(Session& session, const CompiledPlan& plan,
                                                         const frontend::Statement& stmt,
                                                         std::span<const Value> params);

// The plan of a cached statement for the current catalog, or null (the
// general road runs it). Only SELECT gets plans here.
SharedPlan compile_fast_path_plan(Session& session, const frontend::Statement& stmt);

}  // namespace orvanta::sql::session
