// StatementCache: a session's prepared statements, keyed by their exact SQL
// text, least recently used first out.
//
// Layer: sql/session. Keys are the texts byte for byte (no trimming or case
// folding). An entry keeps the parsed statement, the catalog generation it
// was prepared or last refreshed at, its parameter count, its compiled
// fast-path plan (none when the statement has no fast path) and, for texts made by
// the INSERT parameterisation, whether the parameterised form may run.
// The parsed statement does not depend on the catalog, so a stale entry still
// gives a valid statement; only the plan and the parameter decision are
// recomputed when the generation differs.
//
// Statements and plans are shared: an eviction never frees a statement that
// is running. One session uses the cache, from one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvanta::sql::frontend {
struct Statement;
}

namespace orvanta::sql::session {

// A compiled fast-path plan (compiled_plan.h).
struct CompiledPlan;

using SharedStatement = std::shared_ptr<const frontend::Statement>;
using SharedPlan = std::shared_ptr<const CompiledPlan>;

// Whether the parameterised form of a rewritten INSERT may run.
enum class ParamUse : std::uint8_t { Refused = 0, Allowed = 1, Unknown = 2 };

struct CachedStatement {
  SharedStatement statement;
  std::uint64_t generation = 0;   // catalog generation when prepared or refreshed
  std::uint64_t param_count = 0;  // the highest $n, 0 without parameters
  SharedPlan plan;                // none until a plan is compiled, or no fast path
  ParamUse param_use = ParamUse::Unknown;
  // The catalog generation at which every column name of the statement was
  // last bound; kNeverBound before the first binding.
  static constexpr std::uint64_t kNeverBound = ~std::uint64_t{0};
  std::uint64_t names_generation = kNeverBound;
};

class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;
  // Longer texts are prepared each time they run: the cache would otherwise
  // keep up to kCapacity copies of texts of any size, and a one-off bulk
  // statement gains nothing from an entry.
  static constexpr std::size_t kMaxTextBytes = 64 * 1024;

  StatementCache();
  StatementCache(StatementCache&&) noexcept = default;
  StatementCache& operator=(StatementCache&&) noexcept = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The entry of `text`, made the most recently used; null when absent. A
  // statement run over and over is the most recent entry already: found by
  // one compare, with no hash of its text and nothing to reorder.
  CachedStatement* get(std::string_view text) {
    if (!entries_.empty() && same_text(entries_.front().first, text)) return &entries_.front().second;
    return find_and_touch(text);
  }
  // Inserts or replaces the entry of `text` (evicting the least recently used
  // one when a new text meets a full cache); it becomes the most recently used.
  CachedStatement& put(std::string_view text, CachedStatement entry);
  // Whether `text` has an entry; does not count as a use.
  bool contains(std::string_view text) const;
  std::size_t size() const noexcept { return index_.size(); }

 private:
  using Entries = std::list<std::pair<std::string, CachedStatement>>;  // front: most recent
  CachedStatement* find_and_touch(std::string_view text);
  // Byte equality compared in 8-byte words (the last one overlapping): a
  // statement text is short, and the library call costs more than the compare.
  static bool same_text(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n < 8) return a == b;
    const auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word(a.data() + i) != word(b.data() + i)) return false;
    }
    return word(a.data() + n - 8) == word(b.data() + n - 8);
  }
  Entries entries_;
  // Keys view the strings held in `entries_`, whose nodes never move.
  std::unordered_map<std::string_view, Entries::iterator> index_;
};

}  // namespace orvanta::sql::session
