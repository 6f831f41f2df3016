// The cheap local prompt-size estimate behind count_tokens: about four bytes
// of UTF-8 per token, at least one token per message. Linear in the size of
// the messages; it never tokenizes and never contacts a provider.
//
// Layer: llm.
#pragma once

#include <cstdint>
#include <vector>

#include "llm/completion_types.h"

namespace orvanta::llm {

std::uint64_t estimate_tokens(const std::vector<ChatMessage>& messages);

}  // namespace orvanta::llm
