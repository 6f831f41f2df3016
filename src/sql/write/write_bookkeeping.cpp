#include "sql/write/write_bookkeeping.h"

#include <string>

#include "sql/catalog/catalog.h"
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

Result<void, SqlError> drop_ann_segment_table(WriteTxn& txn, std::string_view table) {
  std::string name = "__annseg_";
  name.append(table);
  auto dropped = txn.drop_table_if_present(name);
  if (!dropped) return std::unexpected(SqlError(std::move(dropped).error()));
  return {};
}

}  // namespace orvanta::sql::write
