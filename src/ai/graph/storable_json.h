// The form in which a payload is stored. Text the agent stores comes from
// outside (files, model replies, plans, tool arguments) and may hold U+0000,
// which a JSONB payload cannot hold; the stored copy writes each one as the
// six characters \u0000, the way the JSON text of a command's output already
// carries it. An atom's text column holds the character as it is, and the
// traces keep the exact response beside the stored copy (see
// BeliefGraph::record_llm_call), so nothing a run or its replay reads back is
// lost.
//
// Layer: ai (graph).
#pragma once

#include <string_view>

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::ai {

// How a U+0000 is written in a stored payload.
inline constexpr std::string_view kStoredNul = "\\u0000";

// Whether a string or a key of `value` holds U+0000.
bool json_holds_nul(const sql::JsonValue& value);

// `value` with every U+0000 of its strings and keys written as kStoredNul.
// Two keys that become equal keep the later member.
sql::JsonValue storable_json(const sql::JsonValue& value);

}  // namespace orvanta::ai
