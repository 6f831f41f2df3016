// One proposed row of INSERT ... ON CONFLICT: written, skipped, or turned
// into an update of the stored row it collides with.
//
// Layer: sql/write. The caller has computed and checked the row as for a
// plain INSERT and encoded its key and value. A plan with an arbiter index is
// first probed there; otherwise the row and its index entries are written
// one by one, and on a collision the entries written for it and the row are
// removed again before the conflict is acted on, so a skipped row leaves
// table and indexes as they were. A collision that is not the arbiter's
// fails as a plain INSERT would ("duplicate primary key", or the unique
// index's violation). DO UPDATE changes the stored row through the row
// mutation of UPDATE (checks, index upkeep, foreign-key actions); its NO
// ACTION checks run once, in finish().
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/write/conflict_plan.h"
#include "sql/write/encoded_row_view.h"
#include "sql/write/fk_referencing.h"
#include "sql/write/returning.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

struct UpsertOutcome {
  enum class Kind : std::uint8_t { Inserted, Skipped, Updated };
  Kind kind = Kind::Inserted;
  std::optional<ReturningRow> updated;  // Updated with RETURNING: the old and new row
};

class Upserter {
 public:
  Upserter(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema, const ConflictPlan& plan,
           bool returning);

  // `row`: every column in column order (VIRTUAL ones the plan reads
  // computed), `keys`: the primary-key values, `key` and `value`: the row
  // encoded as stored.
  Result<UpsertOutcome, SqlError> write(std::span<const Value> row, std::span<const Value> keys,
                                       std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);

  // Before the first row of DO UPDATE: the table's BEFORE statement UPDATE
  // triggers.
  Result<void, SqlError> begin();
  // After the last row: the AFTER statement UPDATE triggers, with the rows
  // the update half changed as OLD and NEW transition tables.
  Result<void, SqlError> fire_after_statement_triggers();
  // The NO ACTION foreign-key checks gathered by the updates.
  Result<void, SqlError> finish();

 private:
  struct WrittenEntry {
    std::size_t index = 0;
    KeyBuffer key;
  };

  Result<std::optional<KeyBuffer>, SqlError> find_conflicting_row(std::size_t index, std::span<const Value> row,
                                                                  std::span<const Value> keys);
  Result<UpsertOutcome, SqlError> update_conflicting_row(std::span<const std::uint8_t> key,
                                                         std::span<const Value> proposed);
  Result<UpsertOutcome, SqlError> apply_conflict_update(std::span<const std::uint8_t> key, Row old_row,
                                                        std::span<const Value> proposed);
  Result<UpsertOutcome, SqlError> general_path(std::span<const Value> row, std::span<const Value> keys,
                                               std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> value);
  Result<UpsertOutcome, SqlError> upsert_in_place(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> value, std::span<const Value> proposed);
  Result<bool, SqlError> apply_increments(EncodedRowView& stored);
  Result<bool, SqlError> condition_holds(std::span<const Value> old_row, std::span<const Value> proposed);
  Result<Row, SqlError> decode_stored(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) const;
  Result<void, SqlError> undo_insert(std::span<const std::uint8_t> key);
  bool is_arbiter(std::size_t index) const;
  std::optional<std::size_t> probe_index() const;

  WriteTxn& txn_;
  catalog::Catalog& catalog_;
  const TableSchema& schema_;
  const ConflictPlan& plan_;
  bool returning_ = false;
  // DO UPDATE on the primary key of a table where a changed row has no
  // consequence beyond itself: the stored value is rewritten directly.
  bool in_place_ = false;
  // DO UPDATE on a table with enabled UPDATE triggers: row triggers fire
  // for every updated row; statement triggers get the changed rows.
  bool update_triggers_ = false;
  bool statement_update_triggers_ = false;
  std::vector<Row> old_rows_;
  std::vector<Row> new_rows_;
  Bytes scratch_;
  std::vector<WrittenEntry> written_;
  std::vector<DeferredFkCheck> deferred_;
};

// Adds each increment to its stored INTEGER cell; NULL stays NULL. False,
// with nothing changed that matters, when a cell holds another type: the
// caller then evaluates the assignments over the decoded row. "integer
// overflow" when a sum leaves the 64-bit range.
Result<bool, SqlError> apply_conflict_increments(std::span<const ConflictIncrement> increments,
                                                 EncodedRowView& stored, Bytes& scratch);

}  // namespace orvanta::sql::write
