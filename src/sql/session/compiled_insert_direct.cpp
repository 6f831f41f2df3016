/*
 * Decides once, when a plan is compiled, whether a single-row INSERT is simple enough to be
 * encoded straight from its parameters, and then runs that program for each execution.
 * build_direct_insert tests the table and any conflict clause, then records which parameter or
 * constant feeds each key part and stored slot. run_direct_insert checks the actual parameters
 * against that record, encodes row and key into buffers of the statement context, and writes them.
 * It declines only before its first write, so another arm can take the same row from the start.
 */
#include "sql/session/compiled_insert_direct.h"

#include <algorithm>

#include "common/cancel_token.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/statement.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "common/identifier.h"
#include "sql/write/conflict_plan.h"
#include "sql/write/index_entries.h"
#include "sql/write/insert_assembly.h"
#include "sql/write/row_writer.h"
#include "sql/write/statement_context.h"
#include "sql/write/triggers.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

// Types whose values from outside never need the session's zone or clock to
// convert, so that the executor arm behind the program needs neither.
bool plain_type(DataType type) {
  // Listed types are accepted and any other tag refuses the whole table, so a newly added type
  // stays out until it is named here.
  switch (type.tag()) {
    case TypeTag::Integer:
    case TypeTag::Real:
    case TypeTag::Text:
    case TypeTag::Blob:
    case TypeTag::Boolean:
    case TypeTag::Json:
    case TypeTag::Jsonb:
      return true;
    default:
      return false;
  }
}

// A key column whose encoded key is that of a parameter of its own type.
bool plain_key_column(const TableColumn& c) {
  // Narrower than plain_type: a table keyed by a Real or JSON column is refused even though such
  // columns may be stored outside the key. Text qualifies only under Binary collation.
  switch (c.data_type.tag()) {
    case TypeTag::Integer:
    case TypeTag::Blob:
    case TypeTag::Boolean: return true;
    case TypeTag::Text: return c.collation == Collation::Binary;
    default: return false;
  }
}

// Entries made from stored columns alone, with nothing to check.
bool plain_index(const IndexSchema& index) {
  // Unique indexes would need a duplicate probe and partial ones a predicate evaluated per row;
  // the program does neither. An index key without a column fails the last test.
  return index.kind.tag == IndexKind::Tag::BTree && !index.unique && !index.predicate_expr &&
         std::all_of(index.columns.begin(), index.columns.end(),
                     [](const IndexKey& key) { return key.column() != nullptr; });
}

bool plain_table(const catalog::Catalog& catalog, const TableSchema& schema) {
  // The run step evaluates no CHECK and probes no parent table, so one such constraint rules the
  // table out.
  if (!schema.foreign_keys.empty() || !schema.check_constraints.empty() ||
      !std::all_of(schema.indexes.begin(), schema.indexes.end(), plain_index)) {
    return false;
  }
  const auto& key = schema.primary_key_positions();
  // The emptiness test comes first because all_of is true for an empty range, which would let a
  // table without key columns pass.
  if (key.empty() ||
      !std::all_of(key.begin(), key.end(), [&](std::size_t p) { return plain_key_column(schema.columns[p]); })) {
    return false;
  }
  if (write::has_event_triggers(catalog, schema.name, catalog::TriggerEvent::Kind::Insert)) return false;
  return std::all_of(schema.columns.begin(), schema.columns.end(), [](const TableColumn& c) {
    return plain_type(c.data_type) && !c.check_expr && !c.generated_kind;
  });
}

// ON CONFLICT on the primary key DO UPDATE SET c = excluded.c for every
// column outside the key, each once, without condition, on a table without
// index or child table: the stored row becomes the proposed one.
bool replaces_row(const catalog::Catalog& catalog, const TableSchema& schema,
                  const frontend::OnConflictClause& clause) {
  // The replacing path never reads the old row's values and touches no index entries or child
  // rows, so neither may exist. A table itself called "excluded" would make the qualifier tested
  // below ambiguous.
  if (!schema.indexes.empty() || !catalog.child_tables(schema.name).empty() || schema.name == "excluded") {
    return false;
  }
  // DO NOTHING, a WHERE condition, or an arbiter other than the primary key ends here.
  const auto plan = write::resolve_conflict_target(clause, schema);
  if (!plan || !plan->do_update || plan->where_clause != nullptr || !plan->arbiter ||
      plan->arbiter->kind != write::ConflictArbiter::Kind::PrimaryKey) {
    return false;
  }
  // Marks columns by position, so a second assignment to the same column is caught as well as a
  // missing one.
  std::vector<bool> set(schema.columns.size(), false);
  for (const write::ResolvedAssignment& a : plan->assignments) {
    if (a.expr == nullptr || a.position >= set.size() || set[a.position] || schema.key_index_of(a.position)) {
      return false;
    }
    const auto* ref = a.expr->as<Expr::QualifiedColumn>();
    if (ref == nullptr || ref->table != "excluded" || !eq_ignore_ascii_case(ref->column, schema.columns[a.position].name)) {
      return false;
    }
    set[a.position] = true;
  }
  // With key id and columns a, b, setting both from excluded passes. Setting only a leaves b
  // unmarked and fails, because overwriting the whole row would lose the stored b.
  return std::all_of(schema.columns.begin(), schema.columns.end(),
                     [&](const TableColumn& c) { return set[c.position] || schema.key_index_of(c.position); });
}

// Indexes params without a range check; run_direct_insert must have validated the parameters
// first.
const Value* slot_value(const DirectInsertProgram::Slot& slot, std::span<const Value> params) {
  return slot.parameter ? &params[*slot.parameter] : &slot.constant;
}

}  // namespace

std::optional<DirectInsertProgram> build_direct_insert(const catalog::Catalog& catalog, const TableSchema& schema,
                                                       const frontend::InsertStmt& stmt,
                                                       const write::PreparedInsert& prepared) {
  if (prepared.slots.empty() || stmt.returning || !plain_table(catalog, schema)) return std::nullopt;
  if (stmt.on_conflict && !replaces_row(catalog, schema, *stmt.on_conflict)) return std::nullopt;
  // Indexed by column position; null marks a column the statement does not name.
  std::vector<const write::PreparedInsert::Slot*> feed(schema.columns.size(), nullptr);
  for (const write::PreparedInsert::Slot& slot : prepared.slots) feed[slot.position] = &slot;
  DirectInsertProgram program;
  program.replace_on_conflict = stmt.on_conflict.has_value();
  const auto& key = schema.primary_key_positions();
  for (std::size_t column : key) {
    // A key part that is a constant or is not named refuses the program, since the run step
    // encodes keys from parameters only.
    if (feed[column] == nullptr || !feed[column]->parameter) return std::nullopt;
    program.key_parameters.push_back(*feed[column]->parameter);
    program.key_types.push_back(schema.columns[column].data_type);
  }
  program.integer_key = key.size() == 1 && program.key_types[0].tag() == TypeTag::Integer;
  // Sized by physical slots, which need not follow column order: the k-th non-key column goes to
  // slot_of[k].
  program.slots.resize(schema.physical_slot_count());
  const auto& positions = schema.non_key_positions();
  const auto& slot_of = schema.non_key_physical_positions();
  const auto fill = [&](const TableColumn& column, DirectInsertProgram::Slot& slot) {
    const write::PreparedInsert::Slot* source = feed[column.position];
    slot.type = column.data_type;
    slot.nullable = column.nullable;
    if (source == nullptr) {
      // A column not named is NULL: only without DEFAULT and NOT NULL.
      return !column.default_expr && column.nullable;
    }
    if (source->parameter) {
      slot.parameter = source->parameter;
    } else {
      slot.constant = source->constant;
    }
    return true;
  };
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (!fill(schema.columns[positions[k]], program.slots[slot_of[k]])) return std::nullopt;
  }
  // Index entries need values by column position, key columns included, so a second table is
  // built. It stays empty without indexes, and the run step uses that as its flag.
  if (!schema.indexes.empty()) {
    program.columns.resize(schema.columns.size());
    for (const TableColumn& column : schema.columns) {
      if (!fill(column, program.columns[column.position])) return std::nullopt;
    }
  }
  return program;
}

// Has three outcomes: nullopt means nothing was written and the row belongs to another arm, an
// unexpected value is the statement's error, and a result means the row is stored.
std::optional<StatementResult> run_direct_insert(const DirectInsertProgram& program, WriteTxn& txn,
                                                 catalog::Catalog& catalog, const frontend::InsertStmt& stmt,
                                                 std::span<const Value> params, write::StatementContext& ctx,
                                                 InsertTargetMemo& memo) {
  // Types must match exactly, as nothing is converted here; a Text parameter for an Integer key is
  // declined.
  for (std::size_t i = 0; i < program.key_parameters.size(); ++i) {
    const std::size_t p = program.key_parameters[i];
    if (p >= params.size() || params[p].is_null() || params[p].data_type() != program.key_types[i]) {
      return std::nullopt;
    }
  }
  // Slot values borrowed from the parameters and constants; null is NULL.
  std::vector<const Value*>& values = ctx.slot_refs;
  // Resetting to null matters because the vector is reused and a NULL parameter below leaves its
  // entry untouched. The pointers reach into params and the program, so they hold only for this
  // call.
  values.assign(program.slots.size(), nullptr);
  for (std::size_t i = 0; i < program.slots.size(); ++i) {
    const DirectInsertProgram::Slot& slot = program.slots[i];
    if (!slot.parameter) {
      values[i] = &slot.constant;
      continue;
    }
    if (*slot.parameter >= params.size()) return std::nullopt;
    const Value& v = params[*slot.parameter];
    if (v.is_null()) {
      if (!slot.nullable) return std::nullopt;
    } else if (v.data_type() != slot.type) {
      return std::nullopt;
    } else {
      values[i] = &v;
    }
  }
  // Asked before any write, so a cancelled statement leaves no row behind.
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  const TableSchema* schema = memo.resolve(catalog, stmt.table);
  if (schema == nullptr) return std::unexpected(SqlError::TableNotFound{stmt.table});
  if (auto encoded = encode_row_refs(values, ctx.row_buffer); !encoded) {
    return std::unexpected(std::move(encoded).error());
  }
  if (ctx.row_buffer.size() > WriteTxn::kMaxValue) return std::nullopt;
  // Key parts are appended one after another in primary-key order, so the buffer must start empty.
  ctx.key_buffer.clear();
  for (std::size_t p : program.key_parameters) {
    if (!encode_key_value(params[p], ctx.key_buffer)) return std::nullopt;
  }
  if (ctx.key_buffer.size() > WriteTxn::kMaxKey) return std::nullopt;
  if (program.replace_on_conflict) {
    // Yields the value already stored under the key, if any; only then is a second write needed to
    // replace it. Either way one row is reported.
    auto existing = txn.insert_if_absent(schema->name, ctx.key_buffer, ctx.row_buffer);
    if (!existing) return std::unexpected(SqlError(std::move(existing).error()));
    if (existing->has_value()) {
      auto written = txn.table_insert(schema->name, ctx.key_buffer, ctx.row_buffer);
      if (!written) return std::unexpected(SqlError(std::move(written).error()));
    }
    memo.note_write(catalog, schema->name);
    return ExecutionResult::rows_affected(1);
  }
  auto written = write::write_table_row(txn, schema->name, ctx.key_buffer, ctx.row_buffer);
  if (!written) return std::unexpected(std::move(written).error());
  // A false result means the key is taken; without a conflict clause that is an error.
  if (!*written) return std::unexpected(SqlError::DuplicateKey{});
  if (!program.columns.empty()) {
    ctx.row.resize(program.columns.size());
    // The unchecked parameter access is sound because each column is either a key part or a stored
    // slot, and both were checked above.
    for (std::size_t c = 0; c < program.columns.size(); ++c) ctx.row[c] = *slot_value(program.columns[c], params);
    ctx.keys.clear();
    for (std::size_t p : program.key_parameters) ctx.keys.push_back(params[p]);
    if (auto added = write::add_row_index_entries(txn, *schema, ctx.row, ctx.keys); !added) {
      return std::unexpected(std::move(added).error());
    }
  }
  if (program.integer_key) {
    memo.note_integer_insert(catalog, schema->name, params[program.key_parameters[0]].as_integer());
  } else {
    memo.note_write(catalog, schema->name);
  }
  return ExecutionResult::rows_affected(1);
}

}  // namespace orvanta::sql::session
