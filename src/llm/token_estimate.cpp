#include "llm/token_estimate.h"

#include <algorithm>

#include "llm/wire_json.h"

namespace orvanta::llm {

namespace {

// Bytes that count: the texts, and for assistant tool calls the name and the
// compact arguments; a tool result's call id and error flag do not count.
std::uint64_t counted_bytes(const ChatMessage& message) {
  struct Visitor {
    std::uint64_t operator()(const ChatMessage::System& m) const { return m.content.size(); }
    std::uint64_t operator()(const ChatMessage::User& m) const { return m.content.size(); }
    std::uint64_t operator()(const ChatMessage::Tool& m) const { return m.content.size(); }
    std::uint64_t operator()(const ChatMessage::Assistant& m) const {
      std::uint64_t bytes = m.content.size();
      for (const ToolCall& call : m.tool_calls) {
        bytes += call.name.size() + compact_json(call.arguments).size();
      }
      return bytes;
    }
  };
  return std::visit(Visitor{}, message.body);
}

}  // namespace

std::uint64_t estimate_tokens(const std::vector<ChatMessage>& messages) {
  std::uint64_t bytes = 0;
  for (const ChatMessage& m : messages) bytes += counted_bytes(m);
  return std::max<std::uint64_t>(bytes / 4, messages.size());
}

}  // namespace orvanta::llm
