/*
 * Turns message variants, enum values and errors of the completion interface into text. The
 * lookups index a static table by the value's position, so each table must keep the order of its
 * enum or variant. The views they return point at string literals and stay valid for the life of
 * the program.
 */
#include "llm/completion_types.h"

#include <fmt/format.h>

namespace orvanta::llm {

std::string_view role_text(const ChatMessage& message) {
  static constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
  // index() follows the declaration order of the variant: a Tool body has index 3 and gives
  // "tool".
  return kRoles[message.body.index()];
}

std::string_view effort_text(Effort effort) {
  static constexpr std::string_view kTexts[] = {"low", "medium", "high", "max"};
  return kTexts[static_cast<std::size_t>(effort)];
}

std::string_view finish_reason_text(FinishReason reason) {
  static constexpr std::string_view kTexts[] = {"stop",    "length",         "tool_use",
                                                "refusal", "content_filter", "error"};
  // ToolUse has the value 2, which gives "tool_use" here and "ToolUse" in finish_reason_name.
  return kTexts[static_cast<std::size_t>(reason)];
}

std::string_view finish_reason_name(FinishReason reason) {
  static constexpr std::string_view kNames[] = {"Stop",    "Length",        "ToolUse",
                                                "Refusal", "ContentFilter", "Error"};
  return kNames[static_cast<std::size_t>(reason)];
}

std::string LlmClientError::display() const {
  switch (kind) {
    case Kind::Unsupported: return fmt::format("llm request unsupported: {}", message);
    case Kind::Backend: return fmt::format("llm backend error: {}", message);
    case Kind::Http: return fmt::format("llm http {}: {}", status, message);
    case Kind::Transport: return fmt::format("llm transport error: {}", message);
  }
  // Reached only when kind holds a value outside the four enumerators.
  return {};
}

}  // namespace orvanta::llm
