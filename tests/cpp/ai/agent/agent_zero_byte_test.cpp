// A zero byte (U+0000) carried into a run from outside, on each road it can
// take: a file the model reads, its reply, its plan, its tool arguments. The
// run ends as the same run without it, the model sees the text as it is,
// and the recorded run replays without a miss.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ai/agent_fixture.h"
#include "ai/model_calls/replay_client.h"
#include "ai/tools/file_tools.h"
#include "core/scratch_dir.h"
#include "llm/wire_json.h"

namespace orvanta::ai::test {
namespace {

const std::string kWithNul("a\0b", 3);

std::string json_string(const std::string& text) { return llm::compact_json(sql::JsonValue::string(text)); }

llm::CompletionResponse one_task_plan(const std::string& description = "a") {
  return plan_reply(R"({"goal":{"prompt":"p"},"tasks":[{"description":)" + json_string(description) + "}]}");
}

struct Road {
  const char* name;
  // The model's replies for a run whose outside text is `text`.
  std::function<std::deque<llm::CompletionResponse>(const std::string& text)> script;
};

const Road kRoads[] = {
    {"file",
     [](const std::string&) {
       return std::deque{one_task_plan(), tool_reply({tool_call("file_read", R"({"path":"f.txt"})")}),
                         text_reply("done")};
     }},
    {"reply", [](const std::string& text) { return std::deque{one_task_plan(), text_reply(text)}; }},
    {"plan", [](const std::string& text) { return std::deque{one_task_plan(text), text_reply("done")}; }},
    {"tool arguments",
     [](const std::string& text) {
       return std::deque{one_task_plan(),
                         tool_reply({tool_call("file_read", R"({"path":)" + json_string(text) + "}")}),
                         text_reply("done")};
     }},
};

class AgentZeroByte : public AgentTest {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

  // A run on a fresh region with the file tool over a directory whose f.txt
  // holds `text`.
  AgentReport run(const std::string& region, std::shared_ptr<llm::LlmClient> client, const std::string& text) {
    add_region(region);
    std::ofstream(scratch_.path() + "/f.txt", std::ios::binary | std::ios::trunc) << text;
    ToolRegistry tools;
    tools.register_tool(*make_file_read_tool({scratch_.path()}));
    Agent agent(memory_, region, std::move(client), std::move(tools), {}, {});
    auto report = agent.run("p");
    EXPECT_TRUE(report) << region << ": " << report.error().message();
    return report ? std::move(*report) : AgentReport{};
  }

  orvanta::testing::ScratchDir scratch_;
};

void expect_same_end(const AgentReport& got, const AgentReport& expected, const std::string& what) {
  EXPECT_EQ(got.terminated_by(), expected.terminated_by()) << what;
  EXPECT_EQ(got.steps, expected.steps) << what;
  EXPECT_EQ(got.tasks_done, expected.tasks_done) << what;
  EXPECT_EQ(got.chain_valid, expected.chain_valid) << what;
}

TEST_F(AgentZeroByte, OnEveryRoadTheRunEndsAsWithoutItAndReplays) {
  int n = 0;
  for (const Road& road : kRoads) {
    const std::string tag = std::to_string(n++);
    const AgentReport plain = run("plain" + tag, std::make_shared<llm::MockClient>(road.script("ab")), "ab");
    auto logged = std::make_shared<RecordingClient>(std::make_shared<llm::MockClient>(road.script(kWithNul)));
    const AgentReport with_nul = run("nul" + tag, logged, kWithNul);
    expect_same_end(with_nul, plain, road.name);
    EXPECT_EQ(plain.terminated_by(), "success") << road.name;
    const std::string expected_answer = std::string(road.name) == "reply" ? kWithNul : "done";
    EXPECT_EQ(with_nul.final_answer, expected_answer) << road.name;

    if (std::string(road.name) == "file") {
      // The model is given the file's text as it is.
      const auto& last = logged->requests.back().messages;
      const auto* tool = std::get_if<llm::ChatMessage::Tool>(&last.back().body);
      ASSERT_NE(tool, nullptr);
      EXPECT_EQ(tool->content, kWithNul);
    }

    auto replay = ReplayClient::from_graph(BeliefGraph(memory_, "nul" + tag));
    ASSERT_TRUE(replay) << replay.error().message();
    const AgentReport replayed = run("replay" + tag, *replay, kWithNul);
    expect_same_end(replayed, with_nul, std::string(road.name) + " replayed");
    EXPECT_EQ(replayed.final_answer, with_nul.final_answer) << road.name;
    EXPECT_EQ((*replay)->misses(), 0u) << road.name;
  }
}

}  // namespace
}  // namespace orvanta::ai::test
