// Calling an agent tool the way the loop does: arguments as the model's JSON
// text, the answer as the result text or the error's display text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ai/tools/tool.h"
#include "sql/json/json_text.h"

namespace orvanta::ai::testing {

inline sql::JsonValue json_of(std::string_view text) {
  sql::CancelPoll poll;
  auto parsed = sql::json_parse_text(text, poll);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : sql::JsonValue::null();
}

// The result text, or the error's message when the call failed.
inline std::string answer_of(const Tool& tool, std::string_view arguments) {
  Result<std::string, ToolError> answer = tool.call(json_of(arguments));
  return answer ? std::move(*answer) : answer.error().message();
}

}  // namespace orvanta::ai::testing
