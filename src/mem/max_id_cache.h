// The engine's cache of the largest atom id per region, per atom table, so
// that attaching a region skips the grouped scan of its table while nothing
// has committed since the last scan.
//
// Layer: mem. The mutex is held for a lookup or a store, never during the
// scan, and never together with the registry mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvanta::mem {

struct MaxIdCache {
  struct Table {
    std::uint64_t generation = 0;                            // committed generation of the scan
    std::unordered_map<std::int64_t, std::int64_t> max_ids;  // region id -> largest atom id
  };
  std::mutex mutex;
  std::unordered_map<std::string, Table> tables;  // atom table name -> its scan
};

}  // namespace orvanta::mem
