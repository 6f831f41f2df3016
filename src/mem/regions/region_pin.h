// Pinning a region for one operation. An attachment is a snapshot of the
// registry; before an operation reads or writes a region's atoms it
// revalidates the attachment against the stored memory_regions row under the
// key-lifecycle lock (refusing a region that was dropped, re-created,
// re-embedded, left mid re-embedding or forgotten) and, for writers and
// recall, counts itself as a user of the region, which keeps the region's
// key from being erased and the region from being re-embedded until it lets
// go.
//
// Layer: mem. A region that turns out to be gone loses its registry entry,
// but only while the entry still names the id the operation resolved, so a
// region re-created under the same name keeps its fresh entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class LifecycleGuard;
class Memory;
class MemoryError;
struct RegionAttachment;

// One region-use count of the core, held until the guard is destroyed.
class RegionUseGuard {
 public:
  RegionUseGuard(std::shared_ptr<DatabaseCore> core, std::int64_t region_id);
  RegionUseGuard(RegionUseGuard&& other) noexcept;
  RegionUseGuard& operator=(RegionUseGuard&&) = delete;
  RegionUseGuard(const RegionUseGuard&) = delete;
  RegionUseGuard& operator=(const RegionUseGuard&) = delete;
  ~RegionUseGuard();

  std::int64_t region_id() const noexcept { return region_id_; }

 private:
  std::shared_ptr<DatabaseCore> core_;  // null once moved from
  std::int64_t region_id_;
};

// "region '{}' not found (call create_region first)".
MemoryError region_not_found(const std::string& name);

// When `error` says the region is gone (RegionNotFound), takes the entry
// under `name` out of the registry if it still names `region_id`, and queues
// it on `guard`, to be released after the key-lifecycle lock is given back.
void defer_detach_on_missing(Memory& memory, const std::string& name, std::int64_t region_id,
                             const MemoryError& error, LifecycleGuard& guard);

// Drops the region's stale attachment when `error` says the region is gone
// (only while the entry still names `region_id`). Call with no lock held.
void detach_on_missing(Memory& memory, const std::string& region, std::int64_t region_id,
                       const MemoryError& error);

// The body of a region operation that reads (or writes) after revalidating:
// `held` is the key-lifecycle guard on an encrypted region, null on a
// plaintext one.
using RevalidatedBody = std::function<Result<void, MemoryError>(sql::session::Connection& connection,
                                                                LifecycleGuard* held)>;

// Opens a connection and revalidates the attachment under the key-lifecycle
// lock, then runs `body`: on an encrypted region with the lock still held
// (key states stay fixed for the whole body), on a plaintext one under a
// region-use count after the lock is given back. A region found gone, by
// the revalidation or by the body, loses its stale attachment.
Result<void, MemoryError> with_revalidated_region(Memory& memory, const std::string& name,
                                                  const RegionAttachment& attachment,
                                                  const RevalidatedBody& body);

}  // namespace orvanta::mem
