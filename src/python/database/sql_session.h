// The SQL session behind a DatabaseHandle, as the Python layer uses it.
//
// Layer: python (engine side: never includes Python.h). One implementation
// adapts the SQL engine's Connection (sql_session_connection.cpp); the
// adapter is the only file that knows the session layer's types.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::plan {
class RowRecycler;
}
namespace orvanta::sql::session {
struct AnnCacheStatus;
struct SegmentManifest;
}

namespace orvanta::python {

// Column names and rows of one statement's result, owned and movable. The
// rows go back to `recycler` (when set) once the set is destroyed, for the
// session's next results to reuse.
struct RowSet {
  RowSet() = default;
  RowSet(std::vector<std::string> columns, std::vector<sql::Row> rows,
         std::shared_ptr<sql::plan::RowRecycler> recycler = nullptr);
  RowSet(RowSet&&) noexcept = default;
  RowSet& operator=(RowSet&&) noexcept = default;
  ~RowSet();

  std::vector<std::string> columns;
  std::vector<sql::Row> rows;
  std::shared_ptr<sql::plan::RowRecycler> recycler;
};

// What one statement gives: an affected-row count, rows, or nothing.
struct StatementOutcome {
  enum class Kind : std::uint8_t { Affected, Rows, Nothing };
  Kind kind = Kind::Nothing;
  std::uint64_t affected = 0;  // Kind::Affected
  RowSet rows;                 // Kind::Rows
};

// The outcomes of the statements of a script that completed, in order, and
// the error that stopped it, if any.
struct ScriptOutcome {
  std::vector<StatementOutcome> completed;
  std::optional<sql::SqlError> error;
};

// How a column's ANN queries are served (none when nothing is cached).
struct AnnStatus {
  bool loaded = false;
  std::array<std::uint8_t, 32> segment_b3{};  // loaded only
  std::optional<std::string> refusal;         // built only
  std::uint64_t generation = 0;
};

// What persisting a column's ANN index stored.
struct AnnManifest {
  std::array<std::uint8_t, 32> segment_b3{};
  std::array<std::uint8_t, 32> content_fingerprint{};
  std::uint64_t n = 0;
  std::uint32_t chunk_count = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric_tag = 0;
};

class SqlSession {
 public:
  virtual ~SqlSession() = default;
  // One statement without parameters.
  virtual Result<StatementOutcome, sql::SqlError> execute(std::string_view sql) = 0;
  // One statement with values bound to $1..$N.
  virtual Result<StatementOutcome, sql::SqlError> execute_params(
      std::string_view sql, std::vector<sql::Value> params) = 0;
  // Always rows: a count becomes one "rows_affected" column, nothing an
  // empty result.
  virtual Result<RowSet, sql::SqlError> query(std::string_view sql,
                                              std::vector<sql::Value> params) = 0;
  virtual ScriptOutcome execute_script(std::string_view sql) = 0;
  // The user tables of the session's catalog, in catalog order.
  virtual Result<std::vector<std::string>, sql::SqlError> tables() = 0;
  // Whether an explicit transaction (BEGIN and its forms) is open.
  virtual bool in_transaction() const = 0;
  virtual Result<std::optional<AnnStatus>, sql::SqlError> ann_cache_status(const std::string& table,
                                                                          const std::string& column) = 0;
  virtual Result<AnnManifest, sql::SqlError> persist_ann_index(const std::string& table,
                                                               const std::string& column) = 0;
};

// The SQL session's ANN status and segment manifest in the forms above; the
// memory engine reports its regions' indexes in the session's types too.
AnnStatus ann_status_of(sql::session::AnnCacheStatus status);
AnnManifest ann_manifest_of(const sql::session::SegmentManifest& manifest);

// A new session over `engine` (it keeps its own reference).
Result<std::unique_ptr<SqlSession>, sql::SqlError> open_sql_session(
    std::shared_ptr<DatabaseCore> engine);

}  // namespace orvanta::python
