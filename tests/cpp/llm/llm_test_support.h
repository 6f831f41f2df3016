// Helpers shared by the LLM client tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/secret_buffer.h"
#include "llm/completion_types.h"
#include "llm/wire_json.h"
#include "sql/json/json_text.h"

namespace orvanta::llm::test {

inline JsonValue json(std::string_view text) {
  sql::CancelPoll poll;
  auto parsed = sql::json_parse_text(text, poll);
  if (!parsed) ADD_FAILURE() << "bad JSON in a test: " << text;
  return parsed ? std::move(*parsed) : JsonValue();
}

inline SecretBuffer secret(std::string_view text) {
  return SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A body the transport sent equals `compact` (members in ascending key order)
// and is written with a two-space indent.
inline void expect_sent_body(const std::string& sent, std::string_view compact) {
  const JsonValue value = json(sent);
  EXPECT_EQ(compact_json(value), compact);
  sql::CancelPoll poll;
  EXPECT_EQ(sent, *sql::render_json(json(compact), true, poll));
}

// The conversation both wires are shown with: two system texts around a tool
// round trip, a forced tool, temperature, effort, a stop sequence and a seed.
inline CompletionRequest calculator_request() {
  CompletionRequest r;
  r.messages = {ChatMessage::system("You are terse."), ChatMessage::user("2+2?"),
                ChatMessage::assistant("", {ToolCall{"tu1", "calc", json(R"({"expr":"2+2"})")}}),
                ChatMessage::tool("tu1", "4", false), ChatMessage::system("Answer in digits.")};
  r.tools = {ToolSpec{"calc", "Evaluate", json(R"({"type":"object"})")}};
  r.tool_choice = ToolChoice::any();
  r.temperature = 0.5f;
  r.effort = Effort::Low;
  r.stop = {"\n\n"};
  r.seed = 7;
  return r;
}

}  // namespace orvanta::llm::test
