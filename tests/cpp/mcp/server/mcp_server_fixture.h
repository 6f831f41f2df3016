// A server over an in-memory database for the request handler's tests, and
// a helper that runs one request through handle_request as the worker would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/database_builder.h"
#include "core/engine_test_support.h"
#include "mcp/json_test_text.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/request_handler.h"
#include "mcp/server/stdio/queued_request.h"
#include "mem/engine.h"

namespace orvanta::mcp::test {

inline constexpr std::uint64_t kFrameLimit = 10485760;

// The metadata of a valid modern request, to splice into params.
inline constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

inline std::unique_ptr<mem::Memory> in_memory_engine() {
  DatabaseBuilder builder("");
  builder.argon2_profile = Argon2Profile::Iot;
  builder.passphrase(orvanta::testing::bytes_of("mcp tests"));
  auto core = std::move(builder).create_in_memory();
  EXPECT_TRUE(core) << core.error().message();
  auto memory = mem::Memory::open(*core);
  EXPECT_TRUE(memory) << memory.error().message();
  return std::move(*memory);
}

class McpServerTest : public ::testing::Test {
 protected:
  McpServerTest() : server_(in_memory_engine()) {}

  // The request as the reader queues it: with an in-flight entry when its id
  // is valid.
  static QueuedRequest queued(std::string_view request_text) {
    QueuedRequest q;
    q.request = json(request_text);
    if (q.request.kind() == sql::JsonValue::Kind::Object)
      if (const sql::JsonValue* id = q.request.as_object().find("id")) {
        q.id = RequestId::from_json(*id);
        if (q.id) q.entry = std::make_shared<InFlightEntry>();
      }
    return q;
  }

  std::optional<sql::JsonValue> handle(const QueuedRequest& q,
                                       std::uint64_t frame_limit = kFrameLimit) {
    return handle_request(server_, "default", frame_limit, false, q, request_id_of(q.request));
  }

  // The response's text, or "(none)".
  std::string answer(std::string_view request_text) {
    std::optional<sql::JsonValue> response = handle(queued(request_text));
    return response ? text(*response) : "(none)";
  }

  McpServer server_;
};

}  // namespace orvanta::mcp::test
