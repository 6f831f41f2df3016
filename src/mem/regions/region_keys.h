// The key of an encrypted region: a random 32-byte region key kept wrapped in
// a slot of the region key store, never in an SQL table. The region row
// names the slot and the slot generation it is bound to (rsk_slot,
// rsk_gen); destroying the slot makes the region's content unreadable for
// good. From the region key an attachment derives its two working keys.
//
// Layer: mem. Everything here runs under the caller's key-lifecycle lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "core/key_slot_format.h"  // KeySlotRecord, returned by value
#include "mem/memory_error.h"
#include "mem/regions/attachment_registry.h"

namespace orvanta {
class DatabaseCore;
}  // namespace orvanta
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class LifecycleGuard;
struct RegionRequest;
struct RegionRow;

// An encrypted region's working keys, each zeroed when its last holder goes.
struct RegionKeys {
  SharedKey atom_wrap_key;     // wraps every atom key of the region
  SharedKey identity_mac_key;  // keys the region's identity MACs
};

struct CreatedEncryptedRegion {
  std::int64_t region_id = 0;
  RegionKeys keys;
};

// Takes a region id (consumed whatever happens next), reserves a region key
// slot for a fresh key, and commits the row with its atom table; a failed
// row leaves the slot tombstoned. `connection` has no open transaction.
Result<CreatedEncryptedRegion, MemoryError> create_encrypted_region_row(
    const std::shared_ptr<DatabaseCore>& core, sql::session::Connection& connection,
    const std::string& name, const RegionRequest& request, LifecycleGuard& guard);

// The row of a new encrypted region bound to (slot, generation), and its
// atom table, in one transaction.
Result<void, MemoryError> insert_encrypted_region_row(sql::session::Connection& connection,
                                                      std::int64_t region_id,
                                                      const std::string& name,
                                                      const RegionRequest& request,
                                                      std::uint32_t slot, std::uint64_t generation);

// The region's slot record when it is Live, of the row's generation and bound
// to the row's id; otherwise the region is forgotten (RegionForgotten), or
// its key store file is away (region_key_store_missing).
Result<KeySlotRecord, MemoryError> check_region_key_live(DatabaseCore& core,
                                                         const std::string& name,
                                                         const RegionRow& row);

// The working keys of a live encrypted region.
Result<RegionKeys, MemoryError> open_region_keys(DatabaseCore& core, const std::string& name,
                                                 const RegionRow& row);

}  // namespace orvanta::mem
