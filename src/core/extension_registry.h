// ExtensionRegistry: per-engine state that upper layers hang on the database
// engine without the core knowing their types (the SQL engine's deferred TEMP
// drops and the like). A map from owned string keys to shared objects of any
// type; each object remembers its type, and a lookup that asks for another
// type finds nothing.
//
// Layer: core. Keys are namespaced by their owner ("orvanta-sql:internal:...").
// One lock guards the map for a single lookup or insert; a constructor passed
// to get_or_insert runs under it and must not touch the same registry. Work
// that must change several entries as one step runs inside `with_lock` (or
// `try_with_lock`, which never waits) on a Locked view of the map; it must
// not call the registry's own methods meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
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

  // The entries while the lock is held.
  class Locked {
   public:
    template <class T>
    std::shared_ptr<T> get(std::string_view key) const {
      auto it = owner_.entries_.find(std::string(key));
      if (it == owner_.entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
      return std::static_pointer_cast<T>(it->second.object);
    }
    // Stores `object` under `key`, replacing any entry there.
    template <class T>
    void put(std::string_view key, std::shared_ptr<T> object) {
      owner_.entries_.insert_or_assign(std::string(key), Entry{typeid(T), std::move(object)});
    }
    bool erase(std::string_view key);
    // Removes every entry whose key begins with `prefix` (bytes).
    std::size_t erase_prefix(std::string_view prefix);
    // Calls f(key, object) for every T whose key begins with `prefix`.
    template <class T, class F>
    void for_each_with_prefix(std::string_view prefix, F&& f) const {
      for (const auto& [key, entry] : owner_.entries_) {
        if (key.starts_with(prefix) && entry.type == std::type_index(typeid(T))) {
          f(std::string_view(key), *std::static_pointer_cast<T>(entry.object));
        }
      }
    }
    // How many references the stored object has (0 without an entry).
    long use_count(std::string_view key) const;
    // The stored object itself, whatever its type (null without an entry).
    const void* address(std::string_view key) const;

   private:
    friend class ExtensionRegistry;
    explicit Locked(ExtensionRegistry& owner) : owner_(owner) {}
    ExtensionRegistry& owner_;
  };

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard<ByteLock> guard(lock_);
    Locked view(*this);
    return f(view);
  }
  // Runs `f` only when the lock is free at once; false when it was held.
  template <class F>
  bool try_with_lock(F&& f) {
    if (!lock_.try_lock()) return false;
    std::lock_guard<ByteLock> guard(lock_, std::adopt_lock);
    Locked view(*this);
    f(view);
    return true;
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
