// Helpers shared by the lowering files: error builders, ASCII case folding and
// the recursion guard.
//
// Layer: sql/frontend (internal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {

inline SqlError unsupported(std::string text) { return SqlError::Unsupported{std::move(text)}; }
inline SqlError parse_error(std::string text) { return SqlError::Parse{std::move(text)}; }

// Refuses a WITH item, alias or table reference whose name begins as the
// names the engine binds its own derived tables and DML scopes under
// ("__orvanta_from_0"): one of them would answer for the other.
Result<void, SqlError> refuse_engine_scope_name(std::string_view name);

// Exactly the bytes A-Z (resp. a-z) changed.
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);

// Counts nested lower_expr calls on this thread. Lowering recurses once per
// syntax node, and the parser caps the tree's height, so the count only trips
// on a tree that did not come from the parser's entries; the guard also trips
// when the thread's stack is nearly used up (a small thread stack holds far
// fewer levels than the parser allows).
class LoweringDepth {
 public:
  LoweringDepth();
  ~LoweringDepth();
  LoweringDepth(const LoweringDepth&) = delete;
  LoweringDepth& operator=(const LoweringDepth&) = delete;
  // The parser's recursion-limit error when the depth is too great.
  bool exceeded() const noexcept;
  static SqlError error();
};

}  // namespace orvanta::sql::frontend
