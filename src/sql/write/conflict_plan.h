// The ON CONFLICT clause of an INSERT resolved against the target table, once
// per statement, before the first row: which uniqueness rule arbitrates a
// conflict and how DO UPDATE makes the new row.
//
// Layer: sql/write. Resolution reads only the schema. Names compare ASCII
// case-insensitively; the first matching column or index wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/write/row_mutation.h"

namespace orvanta::sql {
struct Expr;
}
namespace orvanta::sql::frontend {
struct OnConflictClause;
}

namespace orvanta::sql::write {

struct ConflictArbiter {
  enum class Kind : std::uint8_t { PrimaryKey, UniqueIndex };
  Kind kind = Kind::PrimaryKey;
  std::size_t index = 0;  // UniqueIndex: position in the schema's index list
};

// SET n = n + 5 (or - 5) on a stored INTEGER column outside the key: the
// cell at `slot` of the stored row changes by `amount`.
struct ConflictIncrement {
  bool subtract = false;
  std::int64_t amount = 0;
  std::size_t column = 0;
  std::uint16_t slot = 0;
};

struct ConflictPlan {
  bool do_update = false;
  // Absent only for DO NOTHING without target: any conflict is the arbiter's.
  std::optional<ConflictArbiter> arbiter;
  // DO UPDATE: the SET list in written order (a column may repeat; the last
  // wins), its column names and the optional condition. Borrowed from the
  // clause, which must outlive the plan.
  std::vector<ResolvedAssignment> assignments;
  std::vector<std::string> updated_columns;
  const Expr* where_clause = nullptr;
  // One entry per assignment when every one is such an increment, the table
  // has no secondary index, foreign key, generated column or CHECK, and there
  // is no condition: the stored cells are then patched without decoding.
  std::optional<std::vector<ConflictIncrement>> increments;
};

// Target errors come before assignment errors:
//   no target with DO UPDATE      Plan "ON CONFLICT without target requires DO NOTHING"
//   unknown constraint name       Plan "unknown constraint '<name>'; primary keys cannot be
//                                 referenced by name, use ON CONFLICT (col_list)"
//   non-unique constraint index   Plan "ON CONFLICT ON CONSTRAINT '<name>' requires a unique index"
//   unknown target column         ColumnNotFound
//   no matching key               Plan "ON CONFLICT target does not match any unique constraint"
//   SET of an unknown column      ColumnNotFound; of a generated one CannotUpdateGeneratedColumn
Result<ConflictPlan, SqlError> resolve_conflict_target(const frontend::OnConflictClause& clause,
                                                       const TableSchema& schema);

// The increments of a DO UPDATE without condition, or none.
std::optional<std::vector<ConflictIncrement>> plan_conflict_increments(const TableSchema& schema,
                                                                      const frontend::OnConflictClause& clause,
                                                                      std::span<const ResolvedAssignment> assignments);

// Whether two position lists hold the same positions the same number of times.
bool same_column_set(std::vector<std::uint16_t> a, std::vector<std::uint16_t> b);

}  // namespace orvanta::sql::write
