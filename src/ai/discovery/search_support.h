// Small pieces of the discovery search shared by its rounds and its
// cross-check: the verifier's rank request, artifact texts, and how a
// model failure is classified.
//
// Layer: ai.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/agent/verifier.h"
#include "sql/json/json_value.h"

namespace orvanta::llm {
struct LlmClientError;
}

namespace orvanta::ai {

class ProposalError;

// {kind rank, the goal, no tool calls, evidence [{"candidate", text}]}.
VerifierRequest rank_request(const Goal& goal, std::string_view artifact_text);

// The artifact as compact JSON (members in key order); empty when it cannot
// be written.
std::string artifact_text(const sql::JsonValue& artifact);
// The text as one whole JSON document (surrounding white space allowed), or
// none.
std::optional<sql::JsonValue> parse_artifact_text(std::string_view text);

// A failure worth another round: HTTP 429 or 5xx, or a transport failure.
bool is_transient(const ProposalError& error);

// The first `max_characters` characters (not bytes) of UTF-8 text.
std::string_view character_head(std::string_view text, std::size_t max_characters);

}  // namespace orvanta::ai
