/*
 * Keeps statements by their text in a list ordered from most to least recently used, with an index
 * whose keys view the strings inside the list's nodes. Splicing relinks a node without moving its
 * text, so views and iterators stay valid.
 */
#include "sql/session/statement_cache.h"

#include "sql/frontend/statement.h"

namespace orvanta::sql::session {

StatementCache::StatementCache() { index_.reserve(kCapacity); }

CachedStatement* StatementCache::find_and_touch(std::string_view text) {
  const auto found = index_.find(text);
  if (found == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, found->second);
  return &found->second->second;
}

CachedStatement& StatementCache::put(std::string_view text, CachedStatement entry) {
  if (CachedStatement* existing = get(text)) {
    *existing = std::move(entry);
    return *existing;
  }
  if (index_.size() >= kCapacity) {
    // The index entry goes first, while the text its key views still exists.
    index_.erase(std::string_view(entries_.back().first));
    entries_.pop_back();
  }
  entries_.emplace_front(std::string(text), std::move(entry));
  index_.emplace(std::string_view(entries_.front().first), entries_.begin());
  return entries_.front().second;
}

bool StatementCache::contains(std::string_view text) const { return index_.contains(text); }

}  // namespace orvanta::sql::session
