// The record of one model call that a failed trace recording hands back to
// its caller, so that the step's calls can still be reported.
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <string>

#include "llm/completion_types.h"

namespace orvanta::ai {

struct LlmCallRecord {
  llm::CompletionRequest request;                // a copy of what was passed to complete
  llm::LlmResult<llm::CompletionResponse> outcome;  // a copy of what complete returned
  std::string request_hash;                      // 64 lowercase hex digits
  std::string model_id;                          // the client's model id at the time of the call
  llm::ClientIdentity client;
  std::uint32_t attempt = 1;                     // 1-based
};

}  // namespace orvanta::ai
