// Key existence in a JSON or JSONB document: the bodies of JSON_HAS_KEY,
// JSON_HAS_ANY_KEY, JSON_HAS_ALL_KEYS (and their JSONB spellings) and of the
// operators `?`, `?|` and `?&`.
//
// Layer: sql/eval. Callers answer NULL for a NULL operand; these never see
// one. The cancel flag is tested before and after the answer and polled per
// element, member or key; a tripped flag gives the interrupted error.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "sql/json/json_value.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

// The keys of a key-list argument: one TEXT (the whole text), an ARRAY of
// TEXT, or a JSON / JSONB array of strings; polls once per element.
Result<std::vector<std::string>, SqlError> json_key_list(const Value& keys, CancelPoll& poll);

// TRUE when `key` (TEXT) names a member of a top-level object or equals a
// string element of a top-level array. JSONB is read in place.
Result<Value, SqlError> json_has_key(const Value& document, const Value& key,
                                     const CancelFlag* interrupt);
// `keys`: one TEXT key, an ARRAY of TEXT, or a JSON/JSONB array of strings.
// Only members of a top-level object count.
Result<Value, SqlError> json_has_any_key(const Value& document, const Value& keys,
                                         const CancelFlag* interrupt);
// TRUE for an empty key list whatever the document.
Result<Value, SqlError> json_has_all_keys(const Value& document, const Value& keys,
                                          const CancelFlag* interrupt);

}  // namespace orvanta::sql::eval
