#include "sql/write/update_fast_path.h"

#include "sql/catalog/catalog.h"
#include "sql/frontend/statement.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

Result<std::optional<WriteResult>, SqlError> compute_updated_rows(WriteTxn&, const catalog::Catalog&,
                                                                 const frontend::UpdateStmt&, const TableSchema&) {
  return std::optional<WriteResult>();
}

}  // namespace orvanta::sql::write
