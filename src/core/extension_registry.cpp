/*
 * Finds or builds type-erased objects by key and stored type, and edits the map for callers that
 * hold its lock. find takes the lock itself; the Locked methods take none and rely on with_lock or
 * try_with_lock.
 */
#include "core/extension_registry.h"

#include <mutex>

namespace orvanta {

std::shared_ptr<void> ExtensionRegistry::find(std::string_view key, std::type_index type,
                                              const Factory* make) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(std::string(key));
  if (it != entries_.end() && it->second.type == type) return it->second.object;
  if (make == nullptr) return nullptr;
  // The factory runs before the map is touched, so if it throws, a mismatched entry stays as it
  // was.
  std::shared_ptr<void> created = (*make)();
  if (it != entries_.end()) {
    it->second = Entry{type, created};
  } else {
    entries_.emplace(std::string(key), Entry{type, created});
  }
  return created;
}

bool ExtensionRegistry::Locked::erase(std::string_view key) {
  return owner_.entries_.erase(std::string(key)) > 0;
}

std::size_t ExtensionRegistry::Locked::erase_prefix(std::string_view prefix) {
  return std::erase_if(owner_.entries_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

// The registry's own reference counts: 1 means that nobody else holds the object.
long ExtensionRegistry::Locked::use_count(std::string_view key) const {
  auto it = owner_.entries_.find(std::string(key));
  return it == owner_.entries_.end() ? 0 : it->second.object.use_count();
}

const void* ExtensionRegistry::Locked::address(std::string_view key) const {
  auto it = owner_.entries_.find(std::string(key));
  return it == owner_.entries_.end() ? nullptr : it->second.object.get();
}

}  // namespace orvanta
