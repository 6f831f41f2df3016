#include "core/extension_registry.h"

#include <mutex>

namespace orvanta {

std::shared_ptr<void> ExtensionRegistry::find(std::string_view key, std::type_index type,
                                              const Factory* make) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(std::string(key));
  if (it != entries_.end() && it->second.type == type) return it->second.object;
  if (make == nullptr) return nullptr;
  std::shared_ptr<void> created = (*make)();
  if (it != entries_.end()) {
    it->second = Entry{type, created};
  } else {
    entries_.emplace(std::string(key), Entry{type, created});
  }
  return created;
}

}  // namespace orvanta
