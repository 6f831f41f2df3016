#include "sql/session/compiled_insert_direct.h"

#include <algorithm>

#include "common/cancel_token.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/statement.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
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
  switch (type.tag()) {
    case TypeTag::Integer:
    case TypeTag::Real:
    case TypeTag::Text:
    case TypeTag::Blob:
    case TypeTag::Boolean:
      return true;
    default:
      return false;
  }
}

bool plain_table(const catalog::Catalog& catalog, const TableSchema& schema) {
  if (!schema.indexes.empty() || !schema.foreign_keys.empty() || !schema.check_constraints.empty() ||
      !write::has_single_integer_key(schema)) {
    return false;
  }
  if (write::has_event_triggers(catalog, schema.name, catalog::TriggerEvent::Kind::Insert)) return false;
  return std::all_of(schema.columns.begin(), schema.columns.end(), [](const TableColumn& c) {
    return plain_type(c.data_type) && !c.check_expr && !c.generated_kind;
  });
}

}  // namespace

std::optional<DirectInsertProgram> build_direct_insert(const catalog::Catalog& catalog, const TableSchema& schema,
                                                       const frontend::InsertStmt& stmt,
                                                       const write::PreparedInsert& prepared) {
  if (prepared.slots.empty() || stmt.returning || stmt.on_conflict || !plain_table(catalog, schema)) {
    return std::nullopt;
  }
  const std::size_t key_column = schema.primary_key_positions()[0];
  std::vector<const write::PreparedInsert::Slot*> feed(schema.columns.size(), nullptr);
  for (const write::PreparedInsert::Slot& slot : prepared.slots) feed[slot.position] = &slot;
  if (feed[key_column] == nullptr || !feed[key_column]->parameter) return std::nullopt;
  DirectInsertProgram program;
  program.key_parameter = *feed[key_column]->parameter;
  program.slots.resize(schema.physical_slot_count());
  const auto& positions = schema.non_key_positions();
  const auto& slot_of = schema.non_key_physical_positions();
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const TableColumn& column = schema.columns[positions[k]];
    const write::PreparedInsert::Slot* source = feed[positions[k]];
    DirectInsertProgram::Slot& slot = program.slots[slot_of[k]];
    slot.type = column.data_type;
    slot.nullable = column.nullable;
    if (source == nullptr) {
      // A column not named is NULL: only without DEFAULT and NOT NULL.
      if (column.default_expr || !column.nullable) return std::nullopt;
    } else if (source->parameter) {
      slot.parameter = source->parameter;
    } else {
      slot.constant = source->constant;
    }
  }
  return program;
}

std::optional<StatementResult> run_direct_insert(const DirectInsertProgram& program, WriteTxn& txn,
                                                 catalog::Catalog& catalog, const frontend::InsertStmt& stmt,
                                                 std::span<const Value> params, write::StatementContext& ctx,
                                                 InsertTargetMemo& memo) {
  if (program.key_parameter >= params.size() || !params[program.key_parameter].is(TypeTag::Integer)) {
    return std::nullopt;
  }
  // Slot values borrowed from the parameters and constants; null is NULL.
  std::vector<const Value*>& values = ctx.slot_refs;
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
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  const TableSchema* schema = memo.resolve(catalog, stmt.table);
  if (schema == nullptr) return std::unexpected(SqlError::TableNotFound{stmt.table});
  if (auto encoded = encode_row_refs(values, ctx.row_buffer); !encoded) {
    return std::unexpected(std::move(encoded).error());
  }
  if (ctx.row_buffer.size() > WriteTxn::kMaxValue) return std::nullopt;
  const std::int64_t key = params[program.key_parameter].as_integer();
  ctx.key_buffer.clear();
  encode_key_integer(static_cast<std::uint8_t>(StorageTypeCode::Integer), key, ctx.key_buffer);
  auto written = write::write_table_row(txn, schema->name, ctx.key_buffer, ctx.row_buffer);
  if (!written) return std::unexpected(std::move(written).error());
  if (!*written) return std::unexpected(SqlError::DuplicateKey{});
  memo.note_integer_insert(catalog, schema->name, key);
  return ExecutionResult::rows_affected(1);
}

}  // namespace orvanta::sql::session
