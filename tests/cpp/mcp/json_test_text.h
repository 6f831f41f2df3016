// JSON text in and out for the MCP tests: documents are written as text and
// answers compared as the compact text the server writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mcp/protocol/bounded_json_writer.h"
#include "sql/json/json_text.h"

namespace orvanta::mcp::test {

inline sql::JsonValue json(std::string_view text) {
  sql::CancelPoll poll;
  auto tree = sql::json_parse_text(text, poll, sql::kJsonMaxDepth + 1);
  EXPECT_TRUE(tree) << text;
  return tree ? std::move(*tree) : sql::JsonValue();
}

inline std::string text(const sql::JsonValue& value) { return write_json_compact(value); }

}  // namespace orvanta::mcp::test
