/*
 * Cancelling and removing the tracked requests of a connection both start with a lookup under the
 * table's mutex. Cancellation copies the shared entry out and changes it only after unlocking, so
 * tripping a token never holds up other users of the table.
 */
#include "mcp/server/stdio/in_flight_table.h"

#include <vector>

namespace orvanta::mcp {

InFlightEntryRef InFlightTable::insert(const RequestId& id, bool cancellable) {
  auto entry = std::make_shared<InFlightEntry>();
  entry->cancellable = cancellable;
  std::lock_guard lock(mutex_);
  // A duplicate id leaves the first entry in place and discards the new one.
  if (!entries_.try_emplace(id, entry).second) return nullptr;
  return entry;
}

bool InFlightTable::contains(const RequestId& id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(id);
}

void cancel_in_flight(InFlightTable& table, const RequestId& id) {
  InFlightEntryRef entry;
  {
    std::lock_guard lock(table.mutex_);
    const auto found = table.entries_.find(id);
    if (found == table.entries_.end()) return;
    // This reference keeps the entry alive if another thread removes it before the cancel below.
    entry = found->second;
  }
  entry->cancel_if_pending();
}

void cancel_all_in_flight(InFlightTable& table) {
  std::vector<InFlightEntryRef> entries;
  {
    std::lock_guard lock(table.mutex_);
    entries.reserve(table.entries_.size());
    for (const auto& [id, entry] : table.entries_) entries.push_back(entry);
  }
  for (const InFlightEntryRef& entry : entries) entry->cancel_if_pending();
}

void in_flight_remove(InFlightTable& table, const RequestId& id, const InFlightEntryRef& entry) {
  std::lock_guard lock(table.mutex_);
  const auto found = table.entries_.find(id);
  // If id 7 was removed and reused, a late removal with the old entry finds another pointer and
  // erases nothing.
  if (found != table.entries_.end() && found->second == entry) table.entries_.erase(found);
}

}  // namespace orvanta::mcp
