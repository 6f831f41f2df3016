// Counted use of regions and atoms: which regions have memory operations in
// flight and which atoms are held by an outside callback. A key is not erased
// while its region or atom is in use; nothing here ever waits, a conflict is
// only reported.
//
// Layer: core. Each map has its own mutex, held only for the map update.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvanta {

// id -> number of current users; an entry exists only while its count is
// above zero, so "in use" is "has an entry".
class UseCountMap {
 public:
  UseCountMap() = default;
  UseCountMap(const UseCountMap&) = delete;
  UseCountMap& operator=(const UseCountMap&) = delete;

  // One more user of `id`.
  void acquire(std::uint64_t id);
  // One user fewer; an id without an entry is ignored.
  void release(std::uint64_t id);
  void acquire_all(std::span<const std::uint64_t> ids);
  void release_all(std::span<const std::uint64_t> ids);
  bool contains(std::uint64_t id) const;
  // The first id of `ids`, in list order, that is in use.
  std::optional<std::uint64_t> first_in_use(std::span<const std::uint64_t> ids) const;
  // The ids in use at this moment, in no particular order.
  std::vector<std::uint64_t> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::uint64_t> counts_;
};

// Holds one use of every listed atom (an id listed twice is held twice) until
// it is destroyed. Keeps the engine that owns the map alive meanwhile.
class AtomUseGuard {
 public:
  // `keep_alive` owns (or is) the object that owns `uses`.
  AtomUseGuard(std::shared_ptr<const void> keep_alive, UseCountMap& uses,
               std::vector<std::uint64_t> ids);
  AtomUseGuard(AtomUseGuard&& other) noexcept;
  AtomUseGuard& operator=(AtomUseGuard&&) = delete;
  AtomUseGuard(const AtomUseGuard&) = delete;
  AtomUseGuard& operator=(const AtomUseGuard&) = delete;
  ~AtomUseGuard();

  const std::vector<std::uint64_t>& ids() const noexcept { return ids_; }

 private:
  std::shared_ptr<const void> keep_alive_;
  UseCountMap* uses_;  // null once moved from
  std::vector<std::uint64_t> ids_;
};

}  // namespace orvanta
