// A prepared INSERT's memo of its target table, so that a statement run many
// times does not resolve the table's name, nor consult the change tracking by
// name, once per row.
//
// Layer: sql/session (internal). Both halves hold only while the catalog's
// state epoch is the one they were read at: every schema change, rollback,
// rollback to a savepoint, change-tracking step and catalog reload moves it,
// so a memo can never outlive what it describes. Name scopes of running
// triggers are per thread and outside the epoch: under one the memo is
// bypassed. Owned by one session's plan, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/catalog/catalog.h"

namespace orvanta::sql::session {

class InsertTargetMemo {
 public:
  // The schema `name` resolves to now, as Catalog::lookup_table answers.
  const TableSchema* resolve(const catalog::Catalog& catalog, std::string_view name) {
    if (catalog_ == &catalog && epoch_ == catalog.state_epoch() && !catalog::table_name_scopes_active()) {
      return schema_;
    }
    return resolve_again(catalog, name);
  }

  // Catalog::note_table_write; skips the catalog when the memo shows the
  // table noted already.
  void note_write(catalog::Catalog& catalog, std::string_view table) {
    if (tracking_catalog_ == &catalog && tracking_epoch_ == catalog.state_epoch() && changed_) return;
    catalog.note_table_write(table);
    tracking_catalog_ = &catalog;
    tracking_epoch_ = catalog.state_epoch();
    changed_ = true;
  }

  // write::note_table_insert for one plain row of INTEGER key `key`; skips
  // the catalog when the memo shows the note would change nothing.
  void note_integer_insert(catalog::Catalog& catalog, std::string_view table, std::int64_t key) {
    if (tracking_catalog_ == &catalog && tracking_epoch_ == catalog.state_epoch() && (changed_ || floor_ <= key)) {
      return;
    }
    note_again(catalog, table, key);
  }

 private:
  const TableSchema* resolve_again(const catalog::Catalog& catalog, std::string_view name);
  void note_again(catalog::Catalog& catalog, std::string_view table, std::int64_t key);

  const catalog::Catalog* catalog_ = nullptr;
  std::uint64_t epoch_ = 0;
  const TableSchema* schema_ = nullptr;
  // Change tracking as of `tracking_epoch_`: a noted row whose key is at
  // least `floor_` (or any key once the table is `changed_`) is a no-op.
  const catalog::Catalog* tracking_catalog_ = nullptr;
  std::uint64_t tracking_epoch_ = 0;
  bool changed_ = false;
  std::int64_t floor_ = 0;
};

}  // namespace orvanta::sql::session
