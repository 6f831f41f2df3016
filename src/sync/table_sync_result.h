// One table a sync run patched, for the report both ends print.
//
// Layer: sync.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta::sync {

struct TableSyncResult {
  std::string name;          // bytes, as stored
  std::uint64_t entries = 0;  // entries applied for the table

  friend bool operator==(const TableSyncResult&, const TableSyncResult&) = default;
};

}  // namespace orvanta::sync
