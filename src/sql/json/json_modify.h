// Changes to JSON trees in place: setting or inserting a value at a path,
// deleting at a path, stripping null members, and the concatenation `||`.
//
// Layer: sql (JSON kernels). Paths are PathSteps (json_path_access.h). A path
// that leads nowhere, or whose last step does not fit its parent, changes
// nothing and is not an error. Results may be one level deeper than their
// inputs; the conversion back to a value refuses what exceeds kJsonMaxDepth.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "sql/json/json_path_access.h"
#include "sql/json/json_value.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {

enum class JsonSetMode : std::uint8_t { Set = 0, Insert = 1 };

// Puts `value` at the path. Set mode replaces an array element or object
// member, and with `flag` (create missing) appends or adds one that is
// absent; an index before the start then prepends. Insert mode inserts into
// an array before the index, after it with `flag` (insert after), clamped to
// the array's ends; it adds an absent member and fails with "cannot replace
// existing key; jsonb_set replaces a key's value" for a present one.
Result<void, SqlError> jsonb_set_at_path(JsonValue& root, std::span<const PathStep> steps, JsonValue value,
                                         JsonSetMode mode, bool flag, CancelPoll& poll);

// Removes the object member or array element (negative from the end) the path
// names; an empty path, or a Key step on an array, removes nothing.
Result<void, SqlError> json_delete_at_path(JsonValue& root, std::span<const PathStep> steps, CancelPoll& poll);

// Removes, at every depth, each object member whose value is null; array
// elements stay, nulls included. Polls once per node.
Result<void, SqlError> json_strip_nulls_in_place(JsonValue& root, CancelPoll& poll);

// `||` of two trees: arrays joined; an array and a non-array joined with the
// non-array as one element on its side; objects merged, the right value
// winning a shared key; any other pair the two-element array [left, right].
// Polls once per element or member taken from the right.
Result<JsonValue, SqlError> json_concat_trees(JsonValue left, JsonValue right, CancelPoll& poll);

}  // namespace orvanta::sql
