// Whole agent runs over the belief-graph fixture's region: scripted model
// replies (a MockClient behind a client that logs every request and can
// fail chosen calls), test tools that count their calls, and helpers that
// step the loop by hand or drive it to its report.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/agent/agent.h"
#include "ai/belief_graph_fixture.h"
#include "ai/tools/tool.h"
#include "ai/tools/tool_registry.h"
#include "llm/mock_client.h"
#include "llm/request_fingerprint.h"
#include "sql/json/json_text.h"

namespace orvanta::ai::test {

inline sql::JsonValue json_of(std::string_view text) { return mem::test::parse_json(text); }

inline llm::Usage scripted_usage(std::optional<double> cost = 0.001) { return llm::Usage{10, 5, cost}; }

inline llm::CompletionResponse text_reply(std::string content) {
  return {std::move(content), {}, llm::FinishReason::Stop, scripted_usage()};
}

inline llm::ToolCall tool_call(std::string name, std::string_view args = "{}", std::string id = "c1") {
  return llm::ToolCall{std::move(id), std::move(name), json_of(args)};
}

inline llm::CompletionResponse tool_reply(std::vector<llm::ToolCall> calls, std::string content = "") {
  return {std::move(content), std::move(calls), llm::FinishReason::ToolUse, scripted_usage()};
}

inline llm::CompletionResponse plan_reply(std::string_view plan_json) {
  return tool_reply({tool_call("submit_plan", plan_json, "plan")});
}

inline llm::CompletionResponse verdict_reply(bool satisfied) {
  return tool_reply({tool_call("verdict", satisfied ? R"({"satisfied":true})" : R"({"satisfied":false})", "v")});
}

// Logs each request and answers from the inner client, except for the calls
// (0-based) given a failure.
class RecordingClient final : public llm::LlmClient {
 public:
  explicit RecordingClient(std::shared_ptr<llm::LlmClient> inner) : inner_(std::move(inner)) {}
  llm::LlmResult<llm::CompletionResponse> complete(const llm::CompletionRequest& request) const override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    const auto failure = failures.find(requests.size() - 1);
    if (failure != failures.end()) return std::unexpected(failure->second);
    return inner_->complete(request);
  }
  std::string_view model_id() const override { return inner_->model_id(); }
  llm::ClientIdentity identity() const override { return inner_->identity(); }
  bool supports_structured_outputs() const override { return false; }
  std::uint64_t count_tokens(const std::vector<llm::ChatMessage>& m) const override {
    return inner_->count_tokens(m);
  }

  // The user text of request `i`.
  std::string user_text(std::size_t i) const {
    return std::get<llm::ChatMessage::User>(requests.at(i).messages.at(1).body).content;
  }

  mutable std::vector<llm::CompletionRequest> requests;
  std::map<std::size_t, llm::LlmClientError> failures;

 private:
  std::shared_ptr<llm::LlmClient> inner_;
  mutable std::mutex mutex_;
};

// Answers "<name> ok", or fails its first `failures` calls; counts calls.
class CountingTool final : public Tool {
 public:
  CountingTool(std::string name, ToolPermissions permissions, std::uint32_t failures,
               std::shared_ptr<std::atomic<int>> calls)
      : name_(std::move(name)), permissions_(std::move(permissions)), failures_(failures),
        calls_(std::move(calls)) {}
  llm::ToolSpec spec() const override { return {name_, "test tool " + name_, json_of(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return permissions_; }
  Result<std::string, ToolError> call(const sql::JsonValue&) const override {
    const int n = ++*calls_;
    if (n <= static_cast<int>(failures_)) return std::unexpected(ToolError::failed(name_, "boom"));
    return name_ + " ok";
  }

 private:
  std::string name_;
  ToolPermissions permissions_;
  std::uint32_t failures_;
  std::shared_ptr<std::atomic<int>> calls_;
};

inline ToolPermissions write_permission() {
  ToolPermissions p;
  p.filesystem = FilesystemPermissions{{}, {"/tmp/out"}};
  return p;
}

inline ToolPermissions exec_permission() {
  ToolPermissions p;
  p.exec = ExecPermissions{{"ls"}, "/tmp", 1000};
  return p;
}

class AgentTest : public BeliefGraphTest {
 protected:
  // An agent over region "agent" answering from `script`.
  std::unique_ptr<Agent> make_agent(std::deque<llm::CompletionResponse> script,
                                    AgentConfig config = {}, AgentBudget budget = {},
                                    std::string region = "agent") {
    client_ = std::make_shared<RecordingClient>(std::make_shared<llm::MockClient>(std::move(script)));
    return std::make_unique<Agent>(memory_, std::move(region), client_, std::move(registry_), budget,
                                   std::move(config));
  }

  // Another empty region of the same engine.
  void add_region(const std::string& name) {
    auto made = memory_->create_region(
        name, std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine));
    ASSERT_TRUE(made) << made.error().message();
  }

  // Registers a counting tool; its call counter.
  std::shared_ptr<std::atomic<int>> add_tool(std::string name, ToolPermissions permissions = {},
                                             std::uint32_t failures = 0) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    registry_.register_tool(std::make_unique<CountingTool>(std::move(name), std::move(permissions),
                                                           failures, calls));
    return calls;
  }

  // Steps the loop by hand from Plan to Done (no budget checks); the state
  // names visited, Done included. A step error ends the list with "error: ...".
  std::vector<std::string> step_names(RunContext& run, std::size_t limit = 40) {
    std::vector<std::string> names;
    AgentState state = PlanState{};
    for (std::size_t i = 0; i < limit; ++i) {
      names.emplace_back(agent_state_name(state));
      if (std::holds_alternative<DoneState>(state)) break;
      auto next = Agent::step(run, std::move(state));
      ++run.steps;
      if (!next) {
        names.push_back("error: " + next.error().message());
        break;
      }
      state = std::move(*next);
    }
    return names;
  }

  std::optional<GoalStatus> goal_status(std::uint64_t goal) { return ok(graph_->get_goal_status(goal)); }

  std::size_t count(std::string_view kind) { return atoms_of_kind(kind).size(); }

  ToolRegistry registry_;
  std::shared_ptr<RecordingClient> client_;
};

}  // namespace orvanta::ai::test
