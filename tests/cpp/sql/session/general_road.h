// Helpers of the differential tests that hold a compiled road against the
// general one (`general_road_executors`): a statement's outcome as text and
// the committed bytes of a tree.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/database_core.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/session/executors.h"
#include "txn/read_txn.h"
#include "sql_e2e_support.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {

// The rows of a result, "rows n" for a count, "done", or the error message.
inline std::string render(const Result<ExecutionResult, SqlError>& result) {
  if (!result) return "error: " + result.error().message();
  if (const QueryResult* rows = result->as_query()) {
    std::string text;
    for (const Row& row : rows->rows) text += "[" + row_text(row) + "]";
    return text;
  }
  if (const auto* count = result->as_rows_affected()) return "rows " + std::to_string(count->count);
  return "done";
}

inline std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Every committed entry of `tree` in key order, key and value in hex; the
// error's message when it cannot be read.
inline std::string tree_bytes(DatabaseCore& db, std::string_view tree) {
  auto read = db.txn_manager().begin_read();
  std::string out;
  auto scanned = catalog::scan_named_tree_read(*read, tree, [&](catalog::EntryBytes k, catalog::EntryBytes v) {
    out += hex_bytes(k) + "=" + hex_bytes(v) + " ";
    return Result<void, SqlError>{};
  });
  return scanned ? out : scanned.error().message();
}

}  // namespace orvanta::sql::session::test
