/*
 * Counts users per id in a hash map under a mutex, and ties a batch of those counts to an object's
 * lifetime. The guard's constructor takes its list in one locked step and its destructor gives the
 * same list back, so the counts balance. A query's answer may be outdated once the lock is
 * released.
 */
#include "core/use_tracking.h"

#include <utility>

namespace orvanta {

void UseCountMap::acquire(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++counts_[id];
}

void UseCountMap::release(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = counts_.find(id);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

void UseCountMap::acquire_all(std::span<const std::uint64_t> ids) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (std::uint64_t id : ids) ++counts_[id];
}

void UseCountMap::release_all(std::span<const std::uint64_t> ids) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (counts_.empty()) return;
  for (std::uint64_t id : ids) {
    auto it = counts_.find(id);
    // With 7 at count 2, the list {7, 7} lowers it to 1, then erases the entry at 0.
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }
}

bool UseCountMap::contains(std::uint64_t id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_.contains(id);
}

std::optional<std::uint64_t> UseCountMap::first_in_use(std::span<const std::uint64_t> ids) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (counts_.empty()) return std::nullopt;
  for (std::uint64_t id : ids) {
    if (counts_.contains(id)) return id;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> UseCountMap::snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::uint64_t> ids;
  ids.reserve(counts_.size());
  for (const auto& entry : counts_) ids.push_back(entry.first);
  return ids;
}

AtomUseGuard::AtomUseGuard(std::shared_ptr<const void> keep_alive, UseCountMap& uses,
                           std::vector<std::uint64_t> ids)
    : keep_alive_(std::move(keep_alive)), uses_(&uses), ids_(std::move(ids)) {
  // Reads the member, since the parameter `ids` has been moved from.
  uses_->acquire_all(ids_);
}

AtomUseGuard::AtomUseGuard(AtomUseGuard&& other) noexcept
    : keep_alive_(std::move(other.keep_alive_)),
      uses_(std::exchange(other.uses_, nullptr)),
      ids_(std::move(other.ids_)) {}

AtomUseGuard::~AtomUseGuard() {
  // Members are destroyed after this body, so keep_alive_ still holds the map's owner during the
  // release.
  if (uses_ != nullptr) uses_->release_all(ids_);
}

}  // namespace orvanta
