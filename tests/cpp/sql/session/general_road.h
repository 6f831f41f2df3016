// Helpers of the differential tests that hold a compiled road against the
// general one (`general_road_executors`): the committed bytes of a tree.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/database_core.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/session/executors.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::session::test {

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
