#include "sql/write/write_bookkeeping.h"

#include <string>

#include "sql/catalog/catalog.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

void note_table_insert(catalog::Catalog& catalog, std::string_view table, const InsertSummary& s) {
  if (s.had_on_conflict) {
    catalog.note_table_write(table);
    return;
  }
  if (s.single_integer_key) {
    if (!s.integer_key_seen) return;
    if (catalog.table_changed(table)) {
      // A table that only lost rows so far may take a deleted key back.
      if (!catalog.table_rewritten(table)) catalog.note_table_write(table);
      return;
    }
    std::int64_t smallest = s.smallest_key;
    if (const auto old = catalog.insert_cache_value(table)) {
      // Rows inserted in key order (a load) leave the smallest key as it was.
      if (static_cast<std::int64_t>(*old) <= smallest) return;
    }
    catalog.store_insert_cache(table, static_cast<std::uint64_t>(smallest));
    return;
  }
  if (s.rows > 0) catalog.note_table_write(table);
}

void note_row_deleted(catalog::Catalog& catalog, const TableSchema& schema, std::span<const std::uint8_t> key) {
  const bool integer_key = schema.primary_key.size() == 1 &&
                           schema.columns[schema.primary_key[0]].data_type.tag() == TypeTag::Integer;
  // INTEGER items of the key encoding start with the code byte 4.
  if (integer_key && !key.empty() && key[0] == 4) {
    if (const auto decoded = decode_key_int(key.subspan(1)); decoded && decoded->consumed + 1 == key.size()) {
      catalog.note_deleted_key(schema.name, decoded->value);
      return;
    }
  }
  catalog.note_table_write(schema.name);
}

Result<void, SqlError> drop_ann_segment_table(WriteTxn& txn, std::string_view table) {
  std::string name = "__annseg_";
  name.append(table);
  auto dropped = txn.drop_table_if_present(name);
  if (!dropped) return std::unexpected(SqlError(std::move(dropped).error()));
  return {};
}

}  // namespace orvanta::sql::write
