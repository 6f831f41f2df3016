#include "sql/session/insert_target_memo.h"

#include "sql/write/write_bookkeeping.h"

namespace orvanta::sql::session {

const TableSchema* InsertTargetMemo::resolve_again(const catalog::Catalog& catalog, std::string_view name) {
  if (catalog::table_name_scopes_active()) return catalog.lookup_table(name);
  schema_ = catalog.lookup_table(name);
  catalog_ = &catalog;
  epoch_ = catalog.state_epoch();
  return schema_;
}

void InsertTargetMemo::note_again(catalog::Catalog& catalog, std::string_view table, std::int64_t key) {
  write::InsertSummary summary;
  summary.single_integer_key = true;
  summary.integer_key_seen = true;
  summary.smallest_key = key;
  summary.rows = 1;
  write::note_table_insert(catalog, table, summary);
  // What the note left: a changed table, or the smallest key kept (always
  // present after a note on an unchanged table).
  tracking_catalog_ = nullptr;
  changed_ = catalog.table_changed(table);
  if (!changed_) {
    const auto kept = catalog.insert_cache_value(table);
    if (!kept) return;
    floor_ = static_cast<std::int64_t>(*kept);
  }
  tracking_catalog_ = &catalog;
  tracking_epoch_ = catalog.state_epoch();
}

}  // namespace orvanta::sql::session
