#include "llm/claude_client.h"

#include <gtest/gtest.h>

#include "llm/client_identity.h"
#include "llm/llm_test_support.h"
#include "llm/provider_server.h"

namespace orvanta::llm {
namespace {

using test::json;
using test::ProviderServer;
using test::Reply;


constexpr std::string_view kHelloReply =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-opus-4-7",)"
    R"("content":[{"type":"thinking","thinking":"...","signature":"s"},{"type":"text","text":"Hel"},{"type":"text","text":"lo"}],)"
    R"("stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":20,"output_tokens":7}})";

TEST(ClaudeClient, SendsTheMessagesWireAndReadsTheReply) {
  ProviderServer server({Reply::json(std::string(kHelloReply))});
  ClaudeClient client("claude-opus-4-7", test::secret("sk-ant-1"), server.agent(), server.url("/v1/messages"));
  auto response = client.complete(test::calculator_request());
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->content, "Hello");
  EXPECT_EQ(response->finish_reason, FinishReason::Stop);
  ASSERT_TRUE(response->usage.has_value());
  EXPECT_EQ(response->usage->input_tokens, 35u);
  EXPECT_EQ(response->usage->output_tokens, 7u);
  EXPECT_DOUBLE_EQ(*response->usage->cost_usd, 35 / 1e6 * 5 + 7 / 1e6 * 25);

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/messages");
  EXPECT_EQ(log[0].header("x-api-key"), std::vector<std::string>{"sk-ant-1"});
  EXPECT_EQ(log[0].header("anthropic-version"), std::vector<std::string>{"2023-06-01"});
  EXPECT_EQ(log[0].header("content-type"), std::vector<std::string>{"application/json"});
  // No seed on this wire, no temperature for this model.
  test::expect_sent_body(
      log[0].body,
      R"({"max_tokens":4096,"messages":[{"content":"2+2?","role":"user"},)"
      R"({"content":[{"id":"tu1","input":{"expr":"2+2"},"name":"calc","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"4","is_error":false,"tool_use_id":"tu1","type":"tool_result"}],"role":"user"}],)"
      R"("model":"claude-opus-4-7","output_config":{"effort":"low"},"stop_sequences":["\n\n"],)"
      R"("system":"You are terse.\nAnswer in digits.","tool_choice":{"type":"any"},)"
      R"("tools":[{"description":"Evaluate","input_schema":{"type":"object"},"name":"calc"}]})");
}

TEST(ClaudeClient, ProviderErrorsPassUnchangedWithoutTheKey) {
  ProviderServer server({Reply::json(R"({"type":"error","error":{"message":"bad key sk-ant-2"}})", 401)});
  ClaudeClient client("claude-sonnet-4-5", test::secret("sk-ant-2"), server.agent(), server.url("/v1/messages"));
  auto response = client.complete(test::calculator_request());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, LlmClientError::Kind::Http);
  EXPECT_EQ(response.error().display(), R"(llm http 401: {"type":"error","error":{"message":"bad key <redacted>"}})");
}

TEST(ClaudeClient, TemperatureRuleByModelName) {
  struct Case {
    const char* model;
    bool sends;
  };
  const Case cases[] = {
      {"claude-opus-4-6", true},        {"claude-opus-4-5-20251101", true}, {"claude-opus-4-7", false},
      {"claude-opus-4-20250514", false}, {"claude-opus-4-+7", false},       {"claude-opus-4-4294967296", true},
      {"claude-opus-4-", true},          {"claude-opus-4-x", true},         {"claude-opus-4", true},
      {"claude-fable-5", false},         {"claude-sonnet-4-5", true},
  };
  CompletionRequest r;
  r.temperature = 0.7f;
  for (const Case& c : cases) {
    const std::string body = compact_json(claude_request_body(r, c.model));
    EXPECT_EQ(body.find(R"("temperature":0.7)") != std::string::npos, c.sends) << c.model << ": " << body;
  }
}

TEST(ClaudeClient, OptionalMembersOfTheBody) {
  struct Case {
    const char* what;
    CompletionRequest request;
    const char* body;
  };
  const auto with = [](auto change) {
    CompletionRequest r;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, R"({"max_tokens":4096,"messages":[],"model":"m"})"},
      {"max tokens 0", with([](auto& r) { r.max_tokens = 0; }), R"({"max_tokens":0,"messages":[],"model":"m"})"},
      {"systems", with([](auto& r) { r.messages = {ChatMessage::system(""), ChatMessage::system("a"), ChatMessage::system(""), ChatMessage::system("b")}; }),
       R"({"max_tokens":4096,"messages":[],"model":"m","system":"a\n\nb"})"},
      {"choice without tools", with([](auto& r) { r.tool_choice = ToolChoice::any(); }),
       R"({"max_tokens":4096,"messages":[],"model":"m"})"},
      {"tools with auto", with([](auto& r) { r.tools = {ToolSpec{"t", "", json("{}")}}; }),
       R"({"max_tokens":4096,"messages":[],"model":"m","tools":[{"description":"","input_schema":{},"name":"t"}]})"},
      {"named tool", with([](auto& r) { r.tools = {ToolSpec{"t", "", json("{}")}}; r.tool_choice = ToolChoice::tool("t"); }),
       R"({"max_tokens":4096,"messages":[],"model":"m","tool_choice":{"name":"t","type":"tool"},"tools":[{"description":"","input_schema":{},"name":"t"}]})"},
      {"schema", with([](auto& r) { r.output_schema = json(R"({"type":"object"})"); }),
       R"({"max_tokens":4096,"messages":[],"model":"m","output_config":{"format":{"schema":{"type":"object"},"type":"json_schema"}}})"},
      {"assistant blocks", with([](auto& r) { r.messages = {ChatMessage::assistant("hi", {ToolCall{"i", "t", JsonValue()}}), ChatMessage::assistant("")}; }),
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"},{"id":"i","input":null,"name":"t","type":"tool_use"}],"role":"assistant"},{"content":[],"role":"assistant"}],"model":"m"})"},
      {"tool results stay apart", with([](auto& r) { r.messages = {ChatMessage::tool("a", "x", true), ChatMessage::tool("b", "y", false)}; }),
       R"({"max_tokens":4096,"messages":[{"content":[{"content":"x","is_error":true,"tool_use_id":"a","type":"tool_result"}],"role":"user"},{"content":[{"content":"y","is_error":false,"tool_use_id":"b","type":"tool_result"}],"role":"user"}],"model":"m"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_json(claude_request_body(c.request, "m")), c.body) << c.what;
}

TEST(ClaudeClient, ReadingReplies) {
  struct Case {
    const char* what;
    const char* reply;
    const char* model;
    std::optional<FinishReason> finish;  // nullopt: an error
    const char* text;                    // content, or the error message
  };
  const Case cases[] = {
      {"output limit without text",
       R"({"content":[{"type":"thinking","thinking":""},{"type":"redacted_thinking","data":"x"}],"stop_reason":"max_tokens"})",
       "m", std::nullopt,
       "anthropic: hit an output limit with no text or tool_use (skipped blocks: [thinking, redacted_thinking]); raise "
       "max_tokens or cap reasoning via output_config effort"},
      {"untyped blocks are named", R"({"content":[1,{"text":"x"}],"stop_reason":"model_context_window_exceeded"})", "m",
       std::nullopt,
       "anthropic: hit an output limit with no text or tool_use (skipped blocks: [untyped, untyped]); raise "
       "max_tokens or cap reasoning via output_config effort"},
      {"output limit with text", R"({"content":[{"type":"thinking"},{"type":"text","text":"a"}],"stop_reason":"max_tokens"})",
       "m", FinishReason::Length, "a"},
      {"no content array", R"({"content":{},"stop_reason":"end_turn"})", "m", std::nullopt, "anthropic: missing content array"},
      {"not an object", "[]", "m", std::nullopt, "anthropic: missing content array"},
      {"unknown stop reason", R"({"content":[{"type":"text","text":"a"}],"stop_reason":"paused"})", "m", FinishReason::Error, "a"},
      {"missing stop reason", R"({"content":[]})", "m", FinishReason::Error, ""},
      {"stop sequence", R"({"content":[],"stop_reason":"stop_sequence"})", "m", FinishReason::Stop, ""},
      {"refusal", R"({"content":[],"stop_reason":"refusal"})", "m", FinishReason::Refusal, ""},
      {"text without a string", R"({"content":[{"type":"text","text":5}],"stop_reason":"end_turn"})", "m", FinishReason::Stop, ""},
  };
  for (const Case& c : cases) {
    auto r = parse_claude_reply(json(c.reply), c.model);
    if (!c.finish) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, LlmClientError::Kind::Backend) << c.what;
      EXPECT_EQ(r.error().message, c.text) << c.what;
    } else {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      EXPECT_EQ(r->finish_reason, *c.finish) << c.what;
      EXPECT_EQ(r->content, c.text) << c.what;
    }
  }
}

TEST(ClaudeClient, ToolUseBlocksAndUsage) {
  auto r = parse_claude_reply(
      json(R"({"content":[{"type":"tool_use","id":"t1","name":"calc","input":{"x":1}},{"type":"tool_use","name":7}],)"
           R"("stop_reason":"tool_use","usage":{"input_tokens":1000,"output_tokens":2000}})"),
      "claude-sonnet-4-5");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->finish_reason, FinishReason::ToolUse);
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].id, "t1");
  EXPECT_EQ(compact_json(r->tool_calls[0].arguments), R"({"x":1})");
  EXPECT_EQ(r->tool_calls[1].id, "");
  EXPECT_EQ(r->tool_calls[1].name, "");
  EXPECT_TRUE(r->tool_calls[1].arguments.is_null());
  EXPECT_DOUBLE_EQ(*r->usage->cost_usd, 0.033);

  struct UsageCase {
    const char* usage;
    std::optional<std::uint32_t> input;  // nullopt: no usage
  };
  const UsageCase usages[] = {
      {R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":20,"output_tokens":1})", 35},
      {R"({"input_tokens":10})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"input_tokens":-1,"output_tokens":1})", std::nullopt},
      {R"({"input_tokens":4294967296,"output_tokens":1})", std::nullopt},
      {R"({"input_tokens":4294967295,"cache_read_input_tokens":1,"output_tokens":1})", std::nullopt},
      {R"({"input_tokens":1.5,"output_tokens":1})", std::nullopt},
  };
  for (const UsageCase& c : usages) {
    auto reply = parse_claude_reply(json(std::string(R"({"content":[],"stop_reason":"end_turn","usage":)") + c.usage + "}"),
                                    "unpriced-model");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->usage.has_value(), c.input.has_value()) << c.usage;
    if (c.input) {
      EXPECT_EQ(reply->usage->input_tokens, *c.input);
      EXPECT_FALSE(reply->usage->cost_usd.has_value());
    }
  }
}

TEST(ClaudeClient, CheapOperations) {
  ClaudeClient client("claude-haiku-4-5", test::secret("secret-key"), HttpAgent(llm_http_limits(120)));
  EXPECT_EQ(client.model_id(), "claude-haiku-4-5");
  EXPECT_TRUE(client.supports_structured_outputs());
  EXPECT_EQ(client.count_tokens({ChatMessage::user(std::string(40, 'a'))}), 10u);
  const ClientIdentity id = client.identity();
  EXPECT_EQ(id.provider, "claude");
  EXPECT_EQ(id.endpoint_sha256,
            make_client_identity("claude", "https://api.anthropic.com/v1/messages/", {{"w", "x"}}).endpoint_sha256);
  EXPECT_EQ(id.wire_defaults_sha256,
            make_client_identity("x", "y",
                                 {{"wire", "anthropic-messages-v2"},
                                  {"anthropic-version", "2023-06-01"},
                                  {"default_max_tokens", "4096"},
                                  {"structured_outputs", "json-schema-output-config-v1"}})
                .wire_defaults_sha256);
}

}  // namespace
}  // namespace orvanta::llm
