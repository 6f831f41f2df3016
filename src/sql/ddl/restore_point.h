// All-or-nothing steps inside the caller's write transaction.
//
// Layer: sql/ddl, internal. The step runs after a catalog snapshot and a
// write savepoint; when it fails, or succeeds after the transaction's cancel
// token was tripped, both are rolled back (a failing rollback's error replaces
// the step's) and the transaction stays usable, its change count restored.
#pragma once

#include <utility>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sql/catalog/catalog.h"
#include "sql/value/sql_error.h"
#include "txn/savepoint.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {

template <class Step>
Result<void, SqlError> run_under_restore_point(WriteTxn& txn, catalog::Catalog& catalog, Step&& step) {
  catalog::CatalogSnapshot snapshot = catalog.snapshot();
  auto savepoint = txn.savepoint();
  if (!savepoint) return std::unexpected(SqlError(std::move(savepoint).error()));
  Result<void, SqlError> done = step();
  if (done && cancel_requested(txn.cancel_token)) done = std::unexpected(cancelled_error());
  if (done) return {};
  auto rolled_back = txn.rollback_to_savepoint(std::move(*savepoint));
  catalog.restore(std::move(snapshot));
  if (!rolled_back) return std::unexpected(SqlError(std::move(rolled_back).error()));
  return done;
}

}  // namespace orvanta::sql::ddl
