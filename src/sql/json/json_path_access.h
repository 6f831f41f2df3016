// Key/index access paths into JSON trees: turning a path argument (a TEXT
// path, an INTEGER, or a JSON array of steps) into steps, and following
// steps through a tree.
//
// Layer: sql (JSON kernels). A path is an ordered list of steps; the empty
// path designates the document itself. Following never fails on a missing
// member, a bad index or a scalar on the way: it gives no node. Only a
// tripped cancel flag ends a walk with an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {

struct PathStep {
  enum class Kind : std::uint8_t {
    Key,       // object member; on an array a decimal text is read as an index
    Index,     // array element; negative counts from the end (-1 is the last)
    Wildcard,  // "[*]" of a dollar path: kept so it is never taken for a key; matches nothing
  };
  Kind kind = Kind::Key;
  std::string key;          // Key only
  std::int64_t index = 0;   // Index only

  static PathStep make_key(std::string k) { return PathStep{Kind::Key, std::move(k), 0}; }
  static PathStep make_index(std::int64_t i) { return PathStep{Kind::Index, {}, i}; }
  static PathStep wildcard() { return PathStep{Kind::Wildcard, {}, 0}; }
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

using PathSteps = std::vector<PathStep>;

// The position of index `i` (negative counts from the end) in an array of
// `size` elements; none outside it.
std::optional<std::size_t> json_array_position(std::size_t size, std::int64_t i);

// A signed 64-bit decimal: one optional '+' or '-', then one or more ASCII
// digits and nothing else, without overflow. Polls once per digit.
Result<std::optional<std::int64_t>, SqlError> json_path_index_text(std::string_view text,
                                                                   CancelPoll& poll);

// A path text of the dollar form: "$.a.b[0]", "$['x'][-1]", "$[*]". Leading
// text before the first '.' or '[' is skipped; fails with "unterminated index"
// for a '[' without ']'.
Result<PathSteps, SqlError> json_path_extract(std::string_view text, CancelPoll& poll);

// One element of a JSON array of steps: a string is a key, an integral
// number within 64 bits an index; other numbers are "path index out of
// range", other kinds "path segments must be strings or integers".
Result<PathStep, SqlError> json_path_segment(const JsonValue& element, CancelPoll& poll);

// A path argument: a JSON/JSONB array of steps, an INTEGER index, or a TEXT
// that is empty (one empty key), a dollar path, a brace list "{a, \"b\", -1}",
// or otherwise one key holding the whole text.
Result<PathSteps, SqlError> json_path_from_value(const Value& path, CancelPoll& poll);

// The node the steps designate, borrowed from `tree`; none when absent.
Result<const JsonValue*, SqlError> json_tree_follow_path(const JsonValue& tree,
                                                        std::span<const PathStep> steps,
                                                        CancelPoll& poll);

// The node the steps designate, mutable, for changing a tree in place. Unlike
// json_tree_follow_path a Key never indexes an array here: only Index steps
// select elements. None when absent; polls once per step.
Result<JsonValue*, SqlError> json_lookup_path(JsonValue& tree, std::span<const PathStep> steps,
                                              CancelPoll& poll);

// One step by SQL value: a TEXT member of an object or an INTEGER element of
// an array (negative from the end); any other pairing gives none. A TEXT step
// is never read as an index here.
Result<const JsonValue*, SqlError> json_path_step(const JsonValue& node, const Value& step,
                                                 CancelPoll& poll);

}  // namespace orvanta::sql
