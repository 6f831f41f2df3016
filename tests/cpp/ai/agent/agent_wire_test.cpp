// A whole run over the OpenAI chat-completions wire against the loopback
// provider server (TLS).
#include <gtest/gtest.h>

#include "ai/agent_fixture.h"
#include "llm/llm_test_support.h"
#include "llm/openai_client.h"
#include "llm/provider_selection.h"
#include "llm/provider_server.h"

namespace orvanta::ai::test {
namespace {

// Plays a plan-then-execute run through HTTP: canned chat-completion bodies go to the loopback
// server, the client decodes them, and the agent turns them into a plan and task answers. Replies
// are served in script order, so the plan must come first and then one text per task. The message
// is pasted in as raw JSON and must already be valid, while the finish reason is put between
// quotes.
std::string chat_reply(std::string_view message, std::string_view finish) {
  return std::string(R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-5-mini",)"
                     R"("choices":[{"index":0,"message":)") +
         std::string(message) + R"(,"finish_reason":")" + std::string(finish) +
         R"("}],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120}})";
}

TEST_F(AgentTest, HappyPathOverTheOpenAiWire) {
  using llm::test::Reply;
  // The backslashes stay in the text because a tool call's arguments travel as a JSON string
  // inside the JSON body. Task 1 depends on task 0, so "A" is consumed first and "B" becomes the
  // final answer.
  const std::string plan_arguments =
      R"({\"goal\":{\"prompt\":\"p\"},\"tasks\":[{\"description\":\"a\"},{\"description\":\"b\",\"deps\":[0]}]})";
  llm::test::ProviderServer server({
      Reply::json(chat_reply(R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"submit_plan","arguments":")" +
                                 plan_arguments + R"("}}]})",
                             "tool_calls")),
      Reply::json(chat_reply(R"({"role":"assistant","content":"A"})", "stop")),
      Reply::json(chat_reply(R"({"role":"assistant","content":"B"})", "stop")),
  });
  auto client = std::make_shared<llm::OpenAiClient>(
      llm::provider_wire("openai", "gpt-5-mini", llm::test::secret("sk-test"), server.url("/v1")), server.agent());
  Agent agent(memory_, "agent", client, ToolRegistry(), {}, {});
  auto report = agent.run("p");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->terminated_by(), "success");
  EXPECT_EQ(report->final_answer, "B");
  EXPECT_EQ(report->tasks_done, 2u);
  EXPECT_TRUE(report->chain_valid);

  const auto log = server.requests();
  // One planner request plus one per task; log[0] is therefore the planner's.
  ASSERT_EQ(log.size(), 3u);
  const sql::JsonValue planner = json_of(log[0].body);
  const auto& body = planner.as_object();
  EXPECT_EQ(llm::compact_json(*body.find("tool_choice")), R"({"function":{"name":"submit_plan"},"type":"function"})");
  // Compared as number text, so a body carrying 0 instead of 0.0 fails here.
  EXPECT_EQ(body.find("temperature")->number_text(), "0.0");
  EXPECT_EQ(body.find("seed")->number_text(), "1");
}

}  // namespace
}  // namespace orvanta::ai::test
