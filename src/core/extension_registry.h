// ExtensionRegistry: per-engine state that upper layers hang on the database
// engine without the core knowing their types (the SQL engine's deferred TEMP
// drops and the like). A map from owned string keys to shared objects of any
// type; each object remembers its type, and a lookup that asks for another
// type finds nothing.
//
// Layer: core. Keys are namespaced by their owner ("orvanta-sql:internal:...").
// One lock guards the map for a single lookup or insert; a constructor passed
// to get_or_insert runs under it and must not touch the same registry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "buffer/byte_lock.h"

namespace orvanta {

class ExtensionRegistry {
 public:
  ExtensionRegistry() = default;
  ExtensionRegistry(const ExtensionRegistry&) = delete;
  ExtensionRegistry& operator=(const ExtensionRegistry&) = delete;

  // The object stored under `key` when it is a T; otherwise null.
  template <class T>
  std::shared_ptr<T> get(std::string_view key) {
    return std::static_pointer_cast<T>(find(key, typeid(T), nullptr));
  }

  // The T stored under `key`; when there is none, or the entry holds another
  // type, `make()` (returning std::shared_ptr<T>) builds one that replaces it.
  template <class T, class Make>
  std::shared_ptr<T> get_or_insert(std::string_view key, Make&& make) {
    Factory factory = [&make]() -> std::shared_ptr<void> { return std::shared_ptr<T>(make()); };
    return std::static_pointer_cast<T>(find(key, typeid(T), &factory));
  }

 private:
  using Factory = std::function<std::shared_ptr<void>()>;
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };

  // Lookup under the lock; with a factory, a missing or mismatched entry is
  // replaced by a new object.
  std::shared_ptr<void> find(std::string_view key, std::type_index type, const Factory* make);

  ByteLock lock_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace orvanta
