#include "sql/write/insert_copy.h"

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/statement.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/value/utf8.h"
#include "sql/write/insert_assembly.h"
#include "sql/write/row_writer.h"
#include "sql/write/statement_context.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using frontend::InsertSource;
using frontend::InsertStmt;
using frontend::SelectItem;
using frontend::SelectStmt;

// `*`, or every source column named in order (bare, or qualified by the FROM
// alias, else by the table name).
bool select_list_is_source_columns(const SelectStmt& s, const TableSchema& source) {
  if (s.columns.size() == 1 && std::holds_alternative<SelectItem::AllColumns>(s.columns[0].item)) return true;
  if (s.columns.size() != source.columns.size()) return false;
  const std::string& qualifier = s.from_alias ? *s.from_alias : *s.from;
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const SelectItem::Expression* item = s.columns[i].expression();
    if (item == nullptr) return false;
    const std::string& want = source.columns[i].name;
    if (const auto* bare = item->expr.as<Expr::Column>()) {
      if (!eq_ignore_ascii_case(bare->name, want)) return false;
    } else if (const auto* qualified = item->expr.as<Expr::QualifiedColumn>()) {
      if (!eq_ignore_ascii_case(qualified->table, qualifier) || !eq_ignore_ascii_case(qualified->column, want)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool column_lists_equal(std::span<const std::string> columns, const TableSchema& target) {
  if (columns.empty()) return true;
  if (columns.size() != target.columns.size()) return false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!eq_ignore_ascii_case(columns[i], target.columns[i].name)) return false;
  }
  return true;
}

bool same_column_definition(const TableColumn& s, const TableColumn& t) {
  return s.position == t.position && s.data_type == t.data_type && s.collation == t.collation &&
         !s.generated_kind && !t.generated_kind && !s.default_expr && !t.default_expr && !(s.nullable && !t.nullable);
}

bool writes_are_plain(const catalog::Catalog& catalog, const TableSchema& target) {
  if (!target.indexes.empty() || !target.foreign_keys.empty() || !target.check_constraints.empty()) return false;
  if (std::any_of(target.columns.begin(), target.columns.end(),
                  [](const TableColumn& c) { return c.check_expr != nullptr; })) {
    return false;
  }
  return !has_enabled_triggers(catalog, target.name);
}

// Whether a stored payload may be kept as it is, with the decoder's errors:
// an 8-byte INTEGER and any BLOB are valid, TEXT must be UTF-8; other types
// are decoded to check them.
Result<void, SqlError> check_payload(TypeTag tag, std::uint8_t code, std::span<const std::uint8_t> payload) {
  if (tag == TypeTag::Blob || (tag == TypeTag::Integer && payload.size() == 8)) return {};
  if (tag == TypeTag::Text) {
    if (is_valid_utf8(payload)) return {};
    return std::unexpected(invalid_value("invalid UTF-8 in column"));
  }
  ORV_CHECK(decode_column_value(code, payload));
  return {};
}

// The walk over one source table, filling batches.
class TableCopy {
 public:
  TableCopy(WriteTxn& txn, const BulkCopyTables& tables)
      : txn_(txn), source_(*tables.source), target_(*tables.target) {
    plan_.single_integer_key = has_single_integer_key(target_);
  }

  Result<std::uint64_t, SqlError> run() {
    std::uint64_t copied = 0;
    Bytes resume;
    for (;;) {
      ORV_CHECK(check_writable(txn_));
      batch_.clear();
      ORV_CHECK(catalog::scan_named_table_write(
          txn_, source_.name, resume,
          [&](catalog::EntryBytes key, catalog::EntryBytes value) -> Result<bool, SqlError> {
            ORV_CHECK(copy_row(key, value));
            if (!batch_.full()) return true;
            resume.assign(key.begin(), key.end());
            resume.push_back(0);
            return false;
          }));
      const bool full = batch_.full();
      std::size_t begin = 0;
      for (const auto& [key_end, value_end] : batch_.entries) {
        const std::span<const std::uint8_t> bytes(batch_.bytes);
        if (!ORV_TRY(write_table_row(txn_, target_.name, bytes.subspan(begin, key_end - begin),
                                     bytes.subspan(key_end, value_end - key_end)))) {
          return std::unexpected(SqlError::DuplicateKey{});
        }
        begin = value_end;
      }
      copied += batch_.entries.size();
      if (!full) return copied;
    }
  }

 private:
  Result<void, SqlError> copy_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
    if (value.size() < 2) return std::unexpected(invalid_value("row data too short"));
    if (ORV_TRY(stored_as_declared(key, value))) {
      batch_.push(key, value);
      return {};
    }
    return reencode(key, value);
  }

  // Whether the key and every cell already hold the target's declared types.
  Result<bool, SqlError> stored_as_declared(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
    std::size_t at = 0;
    for (std::size_t p : target_.primary_key_positions()) {
      const DecodedKeyValue decoded = ORV_TRY(decode_key_value(key.subspan(at)));
      at += decoded.consumed;
      const TableColumn& column = target_.columns[p];
      if (decoded.value.is_null() ? !column.nullable : decoded.value.data_type() != column.data_type) return false;
    }
    if (at != key.size()) return false;
    const std::uint16_t header = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
    const std::size_t cells = header & 0x7FFF;
    const bool compact = (header & kCompactCellFlag) != 0;
    const std::size_t bitmap = (cells + 7) / 8;
    if (value.size() < 2 + bitmap) return std::unexpected(invalid_value("truncated null bitmap"));
    if (cells != target_.physical_slot_count()) return false;
    std::size_t pos = 2 + bitmap;
    for (std::size_t slot = 0; slot < cells; ++slot) {
      const TableColumn& column = target_.columns[target_.physical_to_logical()[slot]];
      if ((value[2 + slot / 8] >> (slot % 8)) & 1) {
        if (!column.nullable) return false;
        continue;
      }
      const TypeTag tag = column.data_type.tag();
      if (tag == TypeTag::Array || tag == TypeTag::Vector) return false;
      const CellSpan cell = ORV_TRY(row_column_span(value, pos, compact));
      if (cell.code != static_cast<std::uint8_t>(storage_code_of(tag))) return false;
      ORV_CHECK(check_payload(tag, cell.code, value.subspan(cell.payload_offset, cell.payload_size)));
      pos = cell.next;
    }
    return true;
  }

  Result<void, SqlError> reencode(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
    const ColumnEvalContext eval{eval::EvalExprServices::instance(), nullptr};
    ORV_CHECK(catalog::decode_table_row_into(decoded_, source_, key, value, eval));
    ctx_.row.resize(target_.columns.size());
    for (std::size_t i = 0; i < target_.columns.size(); ++i) {
      ORV_CHECK(store_converted(target_, i, std::move(decoded_[i]), ctx_.row));
    }
    ORV_CHECK(split_and_encode(target_, plan_, ctx_));
    if (ctx_.key_buffer.size() > WriteTxn::kMaxKey) {
      return std::unexpected(SqlError::KeyTooLarge{ctx_.key_buffer.size(), WriteTxn::kMaxKey});
    }
    if (ctx_.row_buffer.size() > WriteTxn::kMaxValue) {
      return std::unexpected(SqlError::RowTooLarge{ctx_.row_buffer.size(), WriteTxn::kMaxValue});
    }
    batch_.push(ctx_.key_buffer, ctx_.row_buffer);
    return {};
  }

  WriteTxn& txn_;
  const TableSchema& source_;
  const TableSchema& target_;
  InsertPlan plan_;
  StatementContext ctx_;
  std::vector<Value> decoded_;
  CopyBatch batch_;
};

}  // namespace

bool is_plain_table_select(const SelectStmt& s) {
  return s.from && !s.from->empty() && !s.from_subquery && !s.from_args && !s.from_json_table &&
         s.joins.empty() && !s.distinct && !s.where_clause && s.order_by.empty() && !s.limit && !s.offset &&
         s.group_by.empty() && !s.having;
}

const TableSchema* plain_table(const catalog::Catalog& catalog, std::string_view lowered) {
  if (catalog::map_scoped_table_name(lowered) || catalog.lookup_view(lowered) != nullptr || catalog.lookup_matview(lowered) != nullptr ||
      catalog.lookup_system_table(lowered) != nullptr) {
    return nullptr;
  }
  const TableSchema* table = catalog.lookup_table(lowered);
  return table != nullptr && table->name == lowered ? table : nullptr;
}

bool has_enabled_triggers(const catalog::Catalog& catalog, const std::string& table) {
  const auto found = catalog.table_triggers().find(table);
  if (found == catalog.table_triggers().end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [](const catalog::TriggerDef& t) { return t.enabled; });
}

void CopyBatch::push(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  bytes.insert(bytes.end(), key.begin(), key.end());
  const std::size_t key_end = bytes.size();
  bytes.insert(bytes.end(), value.begin(), value.end());
  entries.emplace_back(key_end, bytes.size());
}

bool same_table_layout(const TableSchema& source, const TableSchema& target) {
  if (source.columns.size() != target.columns.size() || source.strict != target.strict ||
      source.primary_key_positions() != target.primary_key_positions() ||
      source.non_key_physical_positions() != target.non_key_physical_positions() ||
      source.non_key_positions() != target.non_key_positions() || !source.dropped_physical_positions().empty() ||
      !target.dropped_physical_positions().empty()) {
    return false;
  }
  for (std::size_t i = 0; i < source.columns.size(); ++i) {
    if (!same_column_definition(source.columns[i], target.columns[i])) return false;
  }
  return true;
}

std::optional<BulkCopyTables> bulk_copy_tables(const catalog::Catalog& catalog, const InsertStmt& stmt) {
  if (stmt.on_conflict || stmt.returning) return std::nullopt;
  const auto* source = std::get_if<InsertSource::Select>(&stmt.source.source);
  if (source == nullptr || !source->query.ctes.empty() || source->query.recursive) return std::nullopt;
  const SelectStmt* select = source->query.body.as_select();
  if (select == nullptr || !is_plain_table_select(*select)) return std::nullopt;
  const LoweredName source_name = ascii_lowercase(*select->from);
  const LoweredName target_name = ascii_lowercase(stmt.table);
  if (source_name.view() == target_name.view()) return std::nullopt;
  const TableSchema* from = plain_table(catalog, source_name.view());
  const TableSchema* into = plain_table(catalog, target_name.view());
  if (from == nullptr || into == nullptr || !writes_are_plain(catalog, *into) || !same_table_layout(*from, *into) ||
      !select_list_is_source_columns(*select, *from) || !column_lists_equal(stmt.columns, *into)) {
    return std::nullopt;
  }
  return BulkCopyTables{from, into};
}

Result<WriteResult, SqlError> copy_table_rows(WriteTxn& txn, catalog::Catalog& catalog,
                                              const BulkCopyTables& tables) {
  TableCopy copy(txn, tables);
  WriteResult result;
  result.affected = ORV_TRY(copy.run());
  if (result.affected > 0) catalog.note_table_write(tables.target->name);
  return result;
}

}  // namespace orvanta::sql::write
