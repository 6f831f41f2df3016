// The SQL session of a DatabaseHandle: an adapter over the SQL engine's
// Connection, the only file of this layer that knows the session layer's
// types.
#include <utility>

#include "python/database/sql_session.h"

#include "sql/plan/row_recycler.h"
#include "sql/session/connection.h"

namespace orvanta::python {

namespace {

namespace session = sql::session;

// Takes the engine's result by value and moves the columns and rows out, so no cell is copied on
// the way to Python.
RowSet to_row_set(session::QueryResult r, std::shared_ptr<sql::plan::RowRecycler> recycler) {
  return RowSet(std::move(r.columns), std::move(r.rows), std::move(recycler));
}

// A result that is neither a count nor rows keeps the default Kind::Nothing. A count of 3 gives
// Kind::Affected with affected = 3 and an empty row set.
StatementOutcome to_outcome(session::ExecutionResult r, const std::shared_ptr<sql::plan::RowRecycler>& recycler) {
  StatementOutcome out;
  if (const auto* affected = r.as_rows_affected()) {
    out.kind = StatementOutcome::Kind::Affected;
    out.affected = affected->count;
  } else if (auto* rows = r.as_query()) {
    out.kind = StatementOutcome::Kind::Rows;
    out.rows = to_row_set(std::move(*rows), recycler);
  }
  return out;
}

// Overload for a call that may have failed: the error passes through unchanged, and only a success
// is sorted into an outcome by the overload above.
Result<StatementOutcome, sql::SqlError> to_outcome(Result<session::ExecutionResult, sql::SqlError> r,
                                                   const std::shared_ptr<sql::plan::RowRecycler>& recycler) {
  if (!r) return std::unexpected(std::move(r.error()));
  return to_outcome(std::move(*r), recycler);
}

// Owns the connection and hands each row result a shared reference to the recycler, so a RowSet
// that outlives the session can still give its rows back.
class ConnectionSession final : public SqlSession {
 public:
  explicit ConnectionSession(session::Connection c)
      : connection_(std::move(c)), recycler_(connection_.row_recycler()) {}

  Result<StatementOutcome, sql::SqlError> execute(std::string_view sql) override {
    return to_outcome(connection_.execute(sql), recycler_);
  }
  Result<StatementOutcome, sql::SqlError> execute_params(
      std::string_view sql, std::vector<sql::Value> params) override {
    return to_outcome(connection_.execute_params(sql, params), recycler_);
  }
  Result<RowSet, sql::SqlError> query(std::string_view sql,
                                      std::vector<sql::Value> params) override {
    auto r = connection_.query(sql, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return to_row_set(std::move(*r), recycler_);
  }
  // A failing statement does not turn the call into an error result, since the caller needs both
  // parts: if the third statement fails, completed holds the first two outcomes and error says why
  // the script stopped.
  ScriptOutcome execute_script(std::string_view sql) override {
    session::ScriptOutcome script = connection_.execute_script(sql);
    ScriptOutcome out;
    out.completed.reserve(script.results.size());
    for (auto& r : script.results) out.completed.push_back(to_outcome(std::move(r), recycler_));
    out.error = std::move(script.error);
    return out;
  }
  // Listing and the ANN status read the catalog as of the latest commit: the
  // memory engine creates tables through connections of its own, which this
  // session's catalog would otherwise see only at its next statement.
  Result<std::vector<std::string>, sql::SqlError> tables() override {
    ORV_TRY(connection_.refresh_catalog());
    return connection_.tables();
  }
  bool in_transaction() const override { return connection_.in_transaction(); }
  Result<std::optional<AnnStatus>, sql::SqlError> ann_cache_status(const std::string& table,
                                                                  const std::string& column) override {
    ORV_TRY(connection_.refresh_catalog());
    auto status = ORV_TRY(connection_.ann_cache_status(table, column));
    // An empty optional is a success meaning that there is no status to report; errors have
    // already left through ORV_TRY.
    if (!status) return std::optional<AnnStatus>();
    return std::optional<AnnStatus>(ann_status_of(std::move(*status)));
  }
  Result<AnnManifest, sql::SqlError> persist_ann_index(const std::string& table,
                                                       const std::string& column) override {
    return ann_manifest_of(ORV_TRY(connection_.persist_ann_index(table, column)));
  }

 private:
  // Must stay declared before recycler_: members are initialised in declaration order, and the
  // constructor reads the recycler from connection_ after moving the argument into it.
  session::Connection connection_;
  std::shared_ptr<sql::plan::RowRecycler> recycler_;
};


}  // namespace

// The parameters share the members' names; inside each initialiser's parentheses the name means
// the parameter.
RowSet::RowSet(std::vector<std::string> columns, std::vector<sql::Row> rows,
               std::shared_ptr<sql::plan::RowRecycler> recycler)
    : columns(std::move(columns)), rows(std::move(rows)), recycler(std::move(recycler)) {}

// Moving a set leaves its recycler pointer null, so a moved-from set gives nothing back and the
// rows are returned once, by the set that ended up with them.
RowSet::~RowSet() {
  if (recycler) recycler->give(std::move(rows));
}

// Taken by value so that the refusal text can be moved out. The values are matched to AnnStatus by
// position, so a change to the order of its fields must be repeated here.
AnnStatus ann_status_of(sql::session::AnnCacheStatus status) {
  return AnnStatus{status.loaded, status.segment_b3, std::move(status.refusal), status.generation};
}

// Also filled by position: the two 32-byte arrays have the same type, and swapping them would
// still compile.
AnnManifest ann_manifest_of(const sql::session::SegmentManifest& m) {
  return AnnManifest{m.segment_b3, m.content_fingerprint, m.n, m.chunk_count, m.dim, m.metric_tag};
}

// The engine reference moves into the connection. If opening fails, the engine's error is returned
// and no session object is made.
Result<std::unique_ptr<SqlSession>, sql::SqlError> open_sql_session(
    std::shared_ptr<DatabaseCore> engine) {
  auto connection = session::Connection::open(std::move(engine));
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_unique<ConnectionSession>(std::move(*connection));
}

}  // namespace orvanta::python
