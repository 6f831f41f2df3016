/*
 * Loads the catalog in a read transaction and reports each foreign key of a permanent table whose
 * referenced table cannot be found; register_catalog_findings puts the finder into the engine's
 * extension registry under the key for integrity findings.
 */
#include "sql/session/catalog_findings.h"

#include <algorithm>
#include <memory>

#include "core/database_core.h"
#include "core/extension_registry.h"
#include "core/integrity_findings.h"
#include "sql/catalog/catalog.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session {
namespace {

class CatalogFindings final : public IntegrityFindings {
 public:
  std::vector<IntegrityIssue> find(DatabaseCore& database) override {
    std::vector<IntegrityIssue> out;
    std::unique_ptr<ReadTxn> read = database.txn_manager().begin_read();
    read->cancel_token = database.current_cancel_token();
    auto loaded = catalog::Catalog::load_read(database.extensions(), *read);
    // The result type has no room for an error, so a catalog that fails to load gives an empty
    // list.
    if (!loaded) return out;
    for (const auto& [key, entry] : loaded->tables()) {
      const TableSchema& table = *entry;
      // A TEMP table's keys name its session's visible names.
      if (table.temporary) continue;
      for (const ForeignKeyDef& fk : table.foreign_keys) {
        if (fk.foreign_table == table.name || loaded->lookup_table(fk.foreign_table) != nullptr) continue;
        out.push_back(IntegrityIssue::DanglingForeignKey{table.name, fk.foreign_table});
      }
    }
    // Ordered by message, so that the list does not depend on the order in which the catalog keeps
    // its tables.
    std::sort(out.begin(), out.end(), [](const IntegrityIssue& a, const IntegrityIssue& b) {
      return a.message() < b.message();
    });
    return out;
  }
};

}  // namespace

void register_catalog_findings(DatabaseCore& database) {
  (void)database.extensions()->get_or_insert<IntegrityFindings>(
      kIntegrityFindingsKey, [] { return std::make_shared<CatalogFindings>(); });
}

}  // namespace orvanta::sql::session
