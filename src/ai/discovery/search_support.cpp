/*
 * Converts artifacts to and from text, frames verifier requests around them, and separates passing
 * model failures from lasting ones.
 */
#include "ai/discovery/search_support.h"

#include "ai/discovery/proposal_operator.h"
#include "sql/json/json_text.h"

namespace orvanta::ai {

VerifierRequest rank_request(const Goal& goal, std::string_view artifact_text) {
  VerifierRequest request;
  request.kind = VerifierRequestKind::Rank;
  request.goal = goal;
  request.evidence.push_back(EvidenceItem{"candidate", std::string(artifact_text)});
  return request;
}

std::string artifact_text(const sql::JsonValue& artifact) {
  std::string text;
  if (!sql::write_json_text(artifact, text)) return {};
  return text;
}

std::optional<sql::JsonValue> parse_artifact_text(std::string_view text) {
  sql::CancelPoll poll;
  auto parsed = sql::json_parse_text(text, poll);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_transient(const ProposalError& error) {
  const llm::LlmClientError* llm_error = error.llm_error();
  // A plain message, which is also how a budget stop arrives, is not worth another round.
  if (llm_error == nullptr) return false;
  switch (llm_error->kind) {
    case llm::LlmClientError::Kind::Transport: return true;
    case llm::LlmClientError::Kind::Http:
      return llm_error->status == 429 || (llm_error->status >= 500 && llm_error->status <= 599);
    default: return false;
  }
}

// With "aéb" (4 bytes) and a limit of 2, bytes 0 and 1 start characters, byte 2 continues one, and
// the start at byte 3 finds the count already at 2, so the first 3 bytes are returned.
std::string_view character_head(std::string_view text, std::size_t max_characters) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == max_characters) {
      return text.substr(0, i);
    }
  }
  return text;
}

}  // namespace orvanta::ai
