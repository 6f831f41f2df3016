// The steps keyed writes share: the answer a live binding gives a request,
// and the locks a keyed write transaction runs under.
//
// Layer: mem.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/byte_lock.h"
#include "common/result.h"
#include "mem/atoms/idempotency.h"
#include "mem/atoms/keyed_remember.h"
#include "mem/lifecycle_guard.h"
#include "mem/memory_error.h"

namespace orvanta::mem {

class Memory;
struct RegionAttachment;

// The MAC key of the region's idempotency records: null on a plaintext region.
const SecretKey32* mac_key_of(const RegionAttachment& attachment);

// A batch's entries split into their atoms and their keys, in entry order;
// both point into the entries, which must outlive them.
struct KeyedEntries {
  std::vector<const AtomInput*> atoms;
  std::vector<std::string_view> keys;
};
// Fails with "idempotency key {} appears twice in one batch" for a key that
// occurs twice, whatever the kinds.
Result<KeyedEntries, MemoryError> split_keyed_entries(std::span<const KeyedAtom> entries);

// A bound request's answer: a replay of its atom, or the conflict; none for
// an unbound key.
Result<std::optional<RememberOutcome>, MemoryError> answer_bound(
    const std::optional<BoundAtom>& bound, std::string_view request_mac);

// The locks of a keyed write: the key-lifecycle lock on an encrypted region
// (its guard also proves the right to allocate and erase key slots), then
// the memory write lock. Released in reverse order.
class KeyedWriteLocks {
 public:
  KeyedWriteLocks(Memory& memory, const RegionAttachment& attachment);
  LifecycleGuard* guard() { return guard_ ? &*guard_ : nullptr; }

 private:
  std::optional<LifecycleGuard> guard_;
  std::optional<std::lock_guard<ByteLock>> write_;
};

}  // namespace orvanta::mem
