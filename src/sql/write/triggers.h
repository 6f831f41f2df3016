// Firing triggers: which triggers of a table an event fires, row triggers
// with their WHEN condition and OLD/NEW rows, statement triggers with their
// transition tables, and the running of trigger bodies.
//
// Layer: sql/write. The INSERT, UPDATE and DELETE roads call in here once per
// row and timing (row triggers) and once per statement and timing (statement
// triggers). Everything runs on the statement's thread inside its write
// transaction; a body's INSERT, UPDATE or DELETE reaches the same roads again,
// so nesting is bounded by a per-thread depth shared by both kinds of firing
// (kMaxTriggerDepth). WHEN texts and bodies are parsed again at each firing.
//
// A firing leaves the depth, the thread's trigger context and its transition
// name scopes as it found them, on success and on failure; rows a body wrote
// before a failure stay for the statement's caller to roll back. Transition
// tables are real trees of the write transaction, dropped after their body on
// every path.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/catalog/definition_rows.h"
#include "sql/rows/table_schema.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

inline constexpr unsigned kMaxTriggerDepth = 32;

// What a statement does to rows: the kind, and for UPDATE the SET column
// names (borrowed).
struct FiringEvent {
  catalog::TriggerEvent::Kind kind = catalog::TriggerEvent::Kind::Insert;
  std::span<const std::string> columns;
};

// The triggers of the table stored as `table` (ASCII case ignored), in firing
// order; empty when it has none.
std::span<const catalog::TriggerDef> triggers_for_table(const catalog::Catalog& catalog, std::string_view table);

// Enabled, and one of its events meets `event`: INSERT and DELETE by kind;
// UPDATE when the trigger's column list is empty or shares a name (ASCII case
// ignored) with the event's SET names.
bool trigger_matches(const catalog::TriggerDef& trigger, const FiringEvent& event);

// Whether an enabled ROW trigger of `timing` meets the event. Never fails.
bool has_row_triggers(const catalog::Catalog& catalog, std::string_view table, catalog::TriggerTiming timing,
                      const FiringEvent& event);
// Whether an enabled STATEMENT trigger (BEFORE or AFTER) has an event of `kind`.
bool has_statement_triggers(const catalog::Catalog& catalog, std::string_view table,
                            catalog::TriggerEvent::Kind kind);
// Whether an enabled BEFORE or AFTER trigger of either level has an event of
// `kind`: the statement then takes the row-by-row road.
bool has_event_triggers(const catalog::Catalog& catalog, std::string_view table, catalog::TriggerEvent::Kind kind);

// Fires the matching ROW triggers of `timing` in list order, each after its
// WHEN, with OLD and NEW as copies of the given rows (null: absent) described
// by `columns`. The set is fixed before the first body runs. True when an
// INSTEAD OF body ran. Fails "trigger recursion limit (32) exceeded" at depth
// 32 before looking at the triggers.
Result<bool, SqlError> fire_row_triggers(WriteTxn& txn, catalog::Catalog& catalog, std::string_view table,
                                         catalog::TriggerTiming timing, const FiringEvent& event,
                                         const Row* old_row, const Row* new_row,
                                         const std::vector<TableColumn>& columns);

// Fires the matching STATEMENT triggers of `timing` in list order. A trigger
// with REFERENCING gets its NEW TABLE and OLD TABLE aliases bound, for its
// body only, to transition tables holding `new_rows` and `old_rows` in the
// order given (columns of the table, else `columns`).
Result<void, SqlError> fire_statement_triggers(WriteTxn& txn, catalog::Catalog& catalog, std::string_view table,
                                               catalog::TriggerTiming timing, const FiringEvent& event,
                                               const std::vector<TableColumn>& columns,
                                               std::span<const Row> old_rows, std::span<const Row> new_rows);

}  // namespace orvanta::sql::write
