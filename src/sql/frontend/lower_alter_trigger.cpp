// ALTER TABLE (one operation per statement) and CREATE TRIGGER, whose body is
// lowered here and also kept as SQL text for the trigger executor to re-parse.
#include <string>
#include <utility>

#include "sql/frontend/lower_create_table.h"
#include "sql/frontend/lower_expr.h"
#include "sql/frontend/lower_statement.h"
#include "sql/frontend/lower_statement_kinds.h"
#include "sql/frontend/lowering_support.h"
#include "sql/parser/render_sql.h"

namespace orvanta::sql::frontend {
namespace p = parser;
namespace {

// The length test comes first, so names of another length are turned down without building a
// lowered copy.
bool names_all(const p::Ident& name) { return name.value.size() == 3 && lower_ascii(name.value) == "all"; }

// Maps one parsed operation to its lowered form. A case that finds an unexpected number of names
// breaks out of the switch and shares the final refusal, which quotes the operation as SQL; DROP
// COLUMN has its own message.
Result<AlterTableOp, SqlError> lower_alter_op(const p::AlterTableOperation& op) {
  using K = p::AlterTableOperation::Kind;
  switch (op.kind) {
    case K::AddColumn: {
      LoweredColumn col = ORV_TRY(lower_column_def(op.column));
      // No lowered field carries a unique index for an added column; dropping
      // it would add the column without its constraint.
      if (col.unique) return std::unexpected(unsupported("ALTER TABLE ADD COLUMN ... UNIQUE"));
      // The column definition is lowered by the same function whatever its constraints, so the
      // foreign key comes back beside the column spec and both are moved into the operation.
      return AlterTableOp{AlterTableOp::AddColumn{std::move(col.spec), std::move(col.foreign_key), op.if_not_exists}};
    }
    case K::DropColumn:
      if (op.names.size() != 1) return std::unexpected(unsupported("DROP COLUMN with multiple columns"));
      return AlterTableOp{AlterTableOp::DropColumn{op.names[0].value, op.if_exists}};
    case K::RenameColumn:
      // The count is checked before indexing, as both names are read here. Column names keep their
      // spelling at this point, unlike the trigger names below.
      if (op.names.size() == 2) return AlterTableOp{AlterTableOp::RenameColumn{op.names[0].value, op.names[1].value}};
      break;
    case K::RenameTable: return AlterTableOp{AlterTableOp::RenameTable{object_name_to_string(op.new_table_name)}};
    case K::DisableTrigger:
      if (op.names.size() != 1) break;
      // ALL is tested before the name is used, so `DISABLE TRIGGER All` selects the operation on
      // all triggers and not one called `all`.
      if (names_all(op.names[0])) return AlterTableOp{AlterTableOp::DisableAllTriggers{}};
      return AlterTableOp{AlterTableOp::DisableTrigger{lower_ascii(op.names[0].value)}};
    case K::EnableTrigger:
      if (op.names.size() != 1) break;
      if (names_all(op.names[0])) return AlterTableOp{AlterTableOp::EnableAllTriggers{}};
      // The trigger name is folded to lower case, as in the disabling case; the two must fold
      // alike to address the same trigger.
      return AlterTableOp{AlterTableOp::EnableTrigger{lower_ascii(op.names[0].value)}};
    default: break;
  }
  return std::unexpected(unsupported("ALTER TABLE operation: " + p::to_sql(op)));
}

}  // namespace

Result<Statement, SqlError> lower_alter_table(const p::AlterTable& s) {
  std::string table = object_name_to_string(s.name);
  // This also refuses an empty list, which keeps the front() call below valid.
  if (s.operations.size() != 1) return std::unexpected(unsupported("ALTER TABLE with multiple operations"));
  AlterTableOp op = ORV_TRY(lower_alter_op(s.operations.front()));
  return make_statement(AlterTableStmt{std::move(table), std::move(op)});
}

// Checks run in a fixed order: timing, events, granularity, transition tables, condition, body.
// The first failure returns and the half-filled statement is dropped, so a trigger with several
// faults reports the earliest in that order.
Result<Statement, SqlError> lower_create_trigger(const p::CreateTrigger& s) {
  CreateTriggerStmt out;
  out.name = object_name_to_string(s.name);
  out.target = object_name_to_string(s.table);
  // Must come before the switch: it rules out an absent period, which the switch dereferences, and
  // `For`, which the default branch would otherwise turn into InsteadOf.
  if (!s.period || *s.period == p::TriggerPeriod::For)
    return std::unexpected(parse_error("CREATE TRIGGER requires BEFORE, AFTER, or INSTEAD OF"));
  switch (*s.period) {
    case p::TriggerPeriod::Before: out.timing = TriggerTiming::Before; break;
    case p::TriggerPeriod::After: out.timing = TriggerTiming::After; break;
    default: out.timing = TriggerTiming::InsteadOf; break;
  }
  if (s.events.empty())
    return std::unexpected(parse_error("CREATE TRIGGER requires at least one event (INSERT/UPDATE/DELETE)"));
  // Events keep their written order. For `UPDATE OF Price OR DELETE` the list holds an Update with
  // column `price`, then a Delete with no columns; a plain UPDATE leaves its column list empty.
  for (const p::TriggerEvent& e : s.events) {
    TriggerEvent event;
    switch (e.kind) {
      case p::TriggerEvent::Kind::Insert: event.kind = TriggerEvent::Kind::Insert; break;
      case p::TriggerEvent::Kind::Update:
        event.kind = TriggerEvent::Kind::Update;
        for (const p::Ident& c : e.columns) event.columns.push_back(lower_ascii(c.value));
        break;
      case p::TriggerEvent::Kind::Delete: event.kind = TriggerEvent::Kind::Delete; break;
      case p::TriggerEvent::Kind::Truncate:
        return std::unexpected(unsupported("TRUNCATE triggers are not supported"));
    }
    out.events.push_back(std::move(event));
  }
  // Anything other than an explicit statement-level clause becomes row level.
  out.granularity = s.for_each == p::CreateTrigger::ForEach::Statement ? TriggerGranularity::ForEachStatement
                                                                        : TriggerGranularity::ForEachRow;
  // Needs both timing and granularity, so it can only run once the two are settled.
  if (out.timing == TriggerTiming::InsteadOf && out.granularity == TriggerGranularity::ForEachStatement)
    return std::unexpected(unsupported("INSTEAD OF triggers must be FOR EACH ROW"));
  if (!s.referencing.empty()) {
    TransitionTables tables;
    // The conditional picks the field to assign, so each clause fills either the new-table or the
    // old-table alias.
    for (const p::TriggerReferencing& r : s.referencing) {
      (r.new_table ? tables.new_table_alias : tables.old_table_alias) = object_name_to_string(r.name);
    }
    out.referencing = std::move(tables);
  }
  if (s.condition) {
    // The lowered tree and the text come from the same parsed condition; a change to one form has
    // to be carried to the other.
    out.when_expr = ORV_TRY(lower_expr(*s.condition));
    out.when_sql = p::to_sql(*s.condition);
  }
  // Only an inline body is accepted: the form that executes something else is refused with the
  // same message as an empty body.
  if (s.exec || s.body.empty())
    return std::unexpected(
        parse_error("CREATE TRIGGER body must contain BEGIN ... END or one or more statements"));
  for (const p::Statement& body : s.body) {
    // Each body statement goes through the general statement lowering, so one that cannot be
    // lowered fails the whole CREATE TRIGGER.
    out.body.push_back(ORV_TRY(lower_statement(body)));
    // The separator goes before each statement except the first, so two statements give `A;B` with
    // no trailing semicolon.
    if (!out.body_sql.empty()) out.body_sql += ';';
    out.body_sql += p::to_sql(body);
  }
  out.if_not_exists = s.if_not_exists;
  return make_statement(std::move(out));
}

}  // namespace orvanta::sql::frontend
