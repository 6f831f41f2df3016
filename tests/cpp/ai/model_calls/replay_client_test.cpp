// The replay client: built from a graph's traces, answering recorded
// requests as recorded, counting the rest as misses, and rebuilding
// responses and failures from images of any shape.
#include "ai/model_calls/replay_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "ai/belief_graph_fixture.h"
#include "ai/model_calls/llm_call_record.h"
#include "ai/run_context.h"
#include "ai/tools/tool_registry.h"
#include "llm/client_identity.h"
#include "llm/mock_client.h"
#include "llm/request_fingerprint.h"
#include "llm/wire_json.h"

namespace orvanta::ai::test {
namespace {

using llm::CompletionRequest;
using llm::CompletionResponse;
using llm::LlmClientError;
using llm::LlmResult;

// Stores model calls as llm_trace atoms, builds a ReplayClient from the graph and checks that
// asking again gives the recorded outcome. Answers are looked up by a hash over model id and
// request, so the requests here fix temperature and seed, and equal texts make equal hashes. The
// tests write their traces first and build the client afterwards. The ReplayedOutcome tests need
// no graph: they pass hand-written images to replayed_outcome, which turns a stored image back
// into a response or a failure.
CompletionRequest seeded_request(std::string text) {
  CompletionRequest request;
  request.messages = {llm::ChatMessage::user(std::move(text))};
  request.temperature = 0.0f;
  request.seed = 1;
  return request;
}

// Everything an outcome says (content, tool calls, finish reason, usage and
// cost, or the failure), as one comparable text.
std::string describe(const LlmResult<CompletionResponse>& outcome) {
  // The attempt is always written as 1, so a recorded attempt number can't make two outcomes
  // differ.
  std::string text = llm::compact_json(llm_outcome_image(outcome, 1));
  // For a failure the display text is compared as well as the image.
  if (!outcome) text += " " + outcome.error().display();
  return text;
}

class ReplayClientTest : public BeliefGraphTest {
 protected:
  // Writes a trace directly, without a run, so a test can store a response image of any shape. The
  // hash uses the same model id that is stored, which is what lets the client find the answer
  // later.
  void record(std::string_view model_id, const CompletionRequest& request,
              const char* response_json) {
    ok(graph_->record_llm_call(llm::request_hash(model_id, request), model_id,
                               mem::test::parse_json(response_json), std::nullopt, nullptr));
  }

  // Returns a null pointer when the client can't be built, so callers check for that before using
  // it.
  std::shared_ptr<ReplayClient> replay() {
    auto client = ReplayClient::from_graph(*graph_);
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }
};

TEST_F(ReplayClientTest, NeedsANewestTraceWithAModelId) {
  auto none = ReplayClient::from_graph(*graph_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<GraphError::NoTraces>());
  EXPECT_EQ(none.error().message(), "no llm_trace atoms recorded to replay");

  plant("llm_trace", R"({"model_id":null,"response":{"content":"x"}})", true);
  // This trace has a response, but without a model id no request hash could be formed, so the
  // failure is the same as for an empty graph.
  EXPECT_EQ(failure(ReplayClient::from_graph(*graph_)), "no llm_trace atoms recorded to replay");
}

TEST_F(ReplayClientTest, TracesWithoutResponsesGiveAClientThatAlwaysMisses) {
  // A model id is enough to build a client; with no response stored, there is nothing to answer
  // from.
  plant("llm_trace", R"({"model_id":"m"})", true);
  const std::shared_ptr<ReplayClient> client = replay();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->model_id(), "m");
  // n starts at 1 so that it equals the miss count after its own call.
  for (std::uint32_t n = 1; n <= 2; ++n) {
    const CompletionRequest request = seeded_request("q" + std::to_string(n));
    const auto outcome = client->complete(request);
    ASSERT_FALSE(outcome);
    // A miss looks like a backend failure to the caller. Its message carries the request's hash,
    // which tells which request was not recorded.
    EXPECT_EQ(outcome.error().kind, LlmClientError::Kind::Backend);
    EXPECT_EQ(outcome.error().message,
              "replay: no recorded response for " + llm::request_hash("m", request));
    EXPECT_EQ(client->misses(), n);
  }
}

TEST_F(ReplayClientTest, TheLastRecordingOfARequestWinsAndIsNotConsumed) {
  const CompletionRequest request = seeded_request("q");
  // The failure is stored first and the success second, so a client that kept the first recording
  // would return an error below.
  record("m", request, R"({"error":{"kind":"transport","message":"reset"},"usage":null})");
  record("m", request, R"({"content":"second","finish_reason":"Stop"})");
  const std::shared_ptr<ReplayClient> client = replay();
  ASSERT_NE(client, nullptr);
  // Repeated requests get the same answer, so a recording is not used up by the first one.
  for (int i = 0; i < 3; ++i) {
    const auto outcome = client->complete(request);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->content, "second");
  }
  EXPECT_EQ(client->misses(), 0u);
}

TEST_F(ReplayClientTest, AnyChangeToTheCanonicalRequestMisses) {
  const CompletionRequest recorded = seeded_request("q");
  record("m", recorded, R"({"content":"hit"})");
  const std::shared_ptr<ReplayClient> client = replay();
  ASSERT_NE(client, nullptr);

  CompletionRequest warmer = recorded;
  warmer.temperature = 0.5f;
  CompletionRequest reseeded = recorded;
  reseeded.seed = 2;
  CompletionRequest with_tool = recorded;
  with_tool.tools.push_back(llm::ToolSpec{"f", "", mem::test::parse_json(R"({"type":"object"})")});
  // Each request differs from the recorded one in a single field: temperature, seed or tools.
  const CompletionRequest changed[] = {warmer, reseeded, with_tool};
  for (std::uint32_t i = 0; i < std::size(changed); ++i) {
    EXPECT_FALSE(client->complete(changed[i]));
    EXPECT_EQ(client->misses(), i + 1);
  }
  // A hit after the misses still works and leaves the count at 3.
  EXPECT_EQ(client->complete(recorded)->content, "hit");
  EXPECT_EQ(client->misses(), 3u);
}

TEST_F(ReplayClientTest, OnlyTheNewestModelIdsRequestsHit) {
  const CompletionRequest old_request = seeded_request("old");
  const CompletionRequest new_request = seeded_request("new");
  record("model-a", old_request, R"({"content":"a"})");
  record("model-b", new_request, R"({"content":"b"})");
  const std::shared_ptr<ReplayClient> client = replay();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->model_id(), "model-b");
  // This request was recorded under model-a's hash, but the client hashes with "model-b", so it
  // isn't found although its text is stored.
  EXPECT_FALSE(client->complete(old_request));
  EXPECT_EQ(client->complete(new_request)->content, "b");
  EXPECT_EQ(client->misses(), 1u);
}

TEST(ReplayedOutcome, RecordedFailuresAreRebuilt) {
  struct Case {
    const char* image;
    LlmClientError expected;
  };
  // An "error" key makes the outcome a failure whatever its value, even null, and the content
  // beside it is ignored. An unknown kind or one that isn't a string becomes a backend failure. A
  // status of 70000 or "429" becomes 0, a retry_after of -1 or "30" becomes empty, and a missing
  // message gets a fixed text.
  const Case cases[] = {
      {R"({"error":{"kind":"http","status":429,"retry_after":30,"message":"m"}})",
       LlmClientError::http(429, "m", 30)},
      {R"({"error":{"kind":"http","status":70000,"retry_after":-1,"message":"m"}})",
       LlmClientError::http(0, "m", std::nullopt)},
      {R"({"error":{"kind":"http","status":"429","retry_after":"30"}})",
       LlmClientError::http(0, "recorded provider failure", std::nullopt)},
      {R"({"error":"it broke","pre_dispatch":true,"content":"ignored"})",
       LlmClientError::backend("recorded provider failure")},
      {R"({"error":null})", LlmClientError::backend("recorded provider failure")},
      {R"({"error":{"kind":"transport","message":"reset"}})", LlmClientError::transport("reset")},
      {R"({"error":{"kind":"unsupported_request","message":"no"}})",
       LlmClientError::unsupported("no")},
      {R"({"error":{"kind":"backend","message":"b"}})", LlmClientError::backend("b")},
      {R"({"error":{"kind":"teapot","message":"t"}})", LlmClientError::backend("t")},
      {R"({"error":{"kind":7,"message":"k"}})", LlmClientError::backend("k")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const auto outcome = replayed_outcome(mem::test::parse_json(c.image));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.expected.kind);
    EXPECT_EQ(outcome.error().message, c.expected.message);
    // Status and retry_after are compared for every kind, so a failure without them must leave
    // them as its factory function does.
    EXPECT_EQ(outcome.error().status, c.expected.status);
    EXPECT_EQ(outcome.error().retry_after, c.expected.retry_after);
  }
}

// A damaged response doesn't fail; unusable parts fall back one by one. An image that isn't an
// object gives empty content and Stop, and so does an unknown finish reason such as "tool_use". Of
// the four listed tool calls, the one with a numeric id and the bare "x" are dropped, while the
// one without arguments is kept with null.
TEST(ReplayedOutcome, OddResponsesTakeDefaults) {
  struct Case {
    const char* image;
    const char* expected;  // the outcome image of the rebuilt response
  };
  // Usage needs two whole token counts of at most 4294967295. One more, or a count written as 1.0,
  // drops the whole usage. A bad cost, such as -0.5, the text "0.1" or 1e999, which is too large
  // for a double, loses only the cost and keeps the tokens.
  const Case cases[] = {
      {"[1,2]", R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":null})"},
      {R"("text")", R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":null})"},
      {R"({"content":5,"finish_reason":"tool_use","tool_calls":{}})",
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":null})"},
      {R"({"finish_reason":"ContentFilter","tool_calls":[{"id":"1","name":"f"},{"id":2,"name":"g"},"x",{"id":"3","name":"h","arguments":[7]}]})",
       R"({"attempt":1,"content":"","finish_reason":"ContentFilter","tool_calls":[{"arguments":null,"id":"1","name":"f"},{"arguments":[7],"id":"3","name":"h"}],"usage":null})"},
      {R"({"usage":{"input_tokens":4294967296,"output_tokens":1,"cost_usd":1}})",
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":null})"},
      {R"({"usage":{"input_tokens":4294967295,"output_tokens":0,"cost_usd":-0.5}})",
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":{"cost_usd":null,"input_tokens":4294967295,"output_tokens":0}})"},
      {R"({"usage":{"input_tokens":1.0,"output_tokens":1}})",
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":null})"},
      {R"({"usage":{"input_tokens":1,"output_tokens":2,"cost_usd":1e999}})",
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":{"cost_usd":null,"input_tokens":1,"output_tokens":2}})"},
      {R"({"usage":{"input_tokens":1,"output_tokens":2,"cost_usd":"0.1"}})",
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":{"cost_usd":null,"input_tokens":1,"output_tokens":2}})"},
      {R"({"usage":{"input_tokens":1,"output_tokens":2,"cost_usd":-0.0},"attempt":9})",
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":{"cost_usd":-0,"input_tokens":1,"output_tokens":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(describe(replayed_outcome(mem::test::parse_json(c.image))), c.expected);
  }
}

TEST(ReplayClient, AnswersLocallyWithTheInProcessIdentity) {
  const ReplayClient client("m", {});
  // Even a message of 1000 characters counts as 0 tokens: the client makes no estimate.
  EXPECT_EQ(client.count_tokens({llm::ChatMessage::user(std::string(1000, 'x'))}), 0u);
  EXPECT_FALSE(client.supports_structured_outputs());
  const llm::ClientIdentity identity = client.identity();
  const llm::ClientIdentity mock = llm::MockClient({}).identity();
  EXPECT_EQ(identity.provider, "in-process");
  // The digests match those of a mock client, so a replayed run shows the same identity as one on
  // the mock.
  EXPECT_EQ(identity.endpoint_sha256, mock.endpoint_sha256);
  EXPECT_EQ(identity.wire_defaults_sha256, mock.wire_defaults_sha256);
  EXPECT_FALSE(client.complete(seeded_request("q")));
  // The client is const here, yet a miss is still counted.
  EXPECT_EQ(client.misses(), 1u);
}

TEST_F(ReplayClientTest, ARecordedRunIsAnsweredIdentically) {
  // The three answers differ in what a replay could lose: tool calls with nested arguments, usage
  // with a cost, usage without one, no usage at all, and three different finish reasons.
  std::deque<CompletionResponse> script = {
      {"first", {llm::ToolCall{"c1", "f", mem::test::parse_json(R"({"a":[1,2.5]})")}},
       llm::FinishReason::ToolUse, llm::Usage{1000, 2000, 0.033}},
      {"second", {}, llm::FinishReason::Length, llm::Usage{3, 4, std::nullopt}},
      {"", {}, llm::FinishReason::Refusal, std::nullopt},
  };
  auto mock = std::make_shared<llm::MockClient>(script);
  const ToolRegistry tools;
  const AgentBudget budget;
  const AgentConfig config;
  RunContext run("goal", mock, *graph_, tools, budget, config);
  const ResolvedPrompt prompt = config.prompts->resolve(PromptId::Execute);

  // Four calls in two steps; the fourth finds the script empty and fails.
  std::vector<CompletionRequest> requests;
  std::vector<LlmResult<CompletionResponse>> outcomes;
  for (int step = 0; step < 2; ++step) {
    std::vector<LlmCall> calls;
    for (int i = 0; i < 2; ++i) {
      // Numbered by the requests made so far, so the four texts, "turn 0" to "turn 3", stay
      // distinct across both steps and no recording replaces another.
      requests.push_back(seeded_request("turn " + std::to_string(requests.size())));
      outcomes.push_back(mock->complete(requests.back()));
      calls.emplace_back(requests.back(), std::string(mock->model_id()), mock->identity(),
                         outcomes.back());
    }
    // Recorded once per step, so the client has to gather its answers from two separate batches.
    auto recorded = llm_call_record(run, std::move(calls), prompt);
    ASSERT_TRUE(recorded) << recorded.error().message();
  }
  // Makes sure that the last call did fail, so that the comparison below covers a replayed failure
  // too.
  ASSERT_FALSE(outcomes.back());

  const std::shared_ptr<ReplayClient> client = replay();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->model_id(), "mock");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(describe(client->complete(requests[i])), describe(outcomes[i])) << i;
  }
  EXPECT_EQ(client->misses(), 0u);
}

TEST_F(ReplayClientTest, MissesAreCountedExactlyAcrossThreads) {
  const CompletionRequest recorded = seeded_request("q");
  record("m", recorded, R"({"content":"hit"})");
  const std::shared_ptr<ReplayClient> client = replay();
  ASSERT_NE(client, nullptr);

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Atomic because the threads share it; they count their problems here and the main thread checks
  // the sum once.
  std::atomic<int> wrong_hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      // Each thread asks for its own unrecorded request, so the misses come from eight different
      // hashes.
      const CompletionRequest unknown = seeded_request("unknown " + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        auto hit = client->complete(recorded);
        if (!hit || hit->content != "hit") ++wrong_hits;
        if (client->complete(unknown)) ++wrong_hits;
      }
    });
  }
  // All threads must be joined before the counts are read, and destroying a thread that is still
  // joinable would end the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong_hits.load(), 0);
  // 8 threads with 200 misses each give exactly 1600; a lost update would make the count smaller.
  EXPECT_EQ(client->misses(), static_cast<std::uint32_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace orvanta::ai::test
