/*
 * Checks how build_provider_client turns a provider name, a model and environment variables into a
 * working client. The environment is shared by the whole process, so the fixture clears the
 * relevant variables around each test, and a test sets what it needs before it builds. Most checks
 * read the finished client's wire record, agent limits or identity, which takes the concrete type
 * that build_as casts to. The last tests send requests to a local server, including from several
 * threads at once.
 */
#include "llm/provider_selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "llm/claude_client.h"
#include "llm/llm_test_support.h"
#include "llm/mock_client.h"
#include "llm/openai_client.h"
#include "llm/provider_server.h"

namespace orvanta::llm {
namespace {

using test::ProviderServer;
using test::Reply;

// A provider variable that is missing from this list would leak in from the developer's shell or
// from an earlier test, so a new one has to be added here.
constexpr const char* kVariables[] = {"ORVANTA_AI_LLM_TIMEOUT_SECS", "ORVANTA_GEMINI_REASONING_EFFORT",
                                      "ANTHROPIC_API_KEY",           "OPENAI_API_KEY",
                                      "OPENAI_BASE_URL",             "GEMINI_API_KEY",
                                      "OLLAMA_BASE_URL"};

// Every test starts from an environment without the provider variables.
class ProviderSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
  }
  // Clears again afterwards, because tests outside this fixture may run later in the same process.
  void TearDown() override { SetUp(); }
};

// Failures are recorded as non-fatal, since the ASSERT macros cannot be used in a function that
// returns a value. A null result means that the build failed or gave a different client class.
template <class Client>
std::shared_ptr<Client> build_as(std::string_view provider, std::string_view model) {
  auto built = build_provider_client(provider, model);
  if (!built) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  auto client = std::dynamic_pointer_cast<Client>(*built);
  EXPECT_NE(client, nullptr) << provider;
  return client;
}

TEST_F(ProviderSelection, TimeoutVariableSetsTheAgentLimits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // These are the limits for a time-out of 120 seconds, used when the variable is unset or
  // unreadable.
  const HttpLimits fallback{180, 15, 60, 120, 120};
  struct Case {
    const char* text;  // nullptr: unset
    HttpLimits limits;  // whole, connect, send, head, body
  };
  // For a time-out t the limits are t + 60 overall, 15 to connect, the larger of 30 and t / 2 to
  // send, and t for head and body. So 61 still sends within 30 and 62 gets 31. At the largest
  // 64-bit value the sum stays at the maximum instead of wrapping. A leading plus is accepted;
  // spaces, a minus and 2^64 give the fallback.
  const Case cases[] = {
      {"30", {90, 15, 30, 30, 30}},
      {"+30", {90, 15, 30, 30, 30}},
      {"61", {121, 15, 30, 61, 61}},
      {"62", {122, 15, 31, 62, 62}},
      {"0", {60, 15, 30, 0, 0}},
      {"18446744073709551615", {kMax, 15, kMax / 2, kMax, kMax}},
      {nullptr, fallback},
      {" 30", fallback},
      {"30 ", fallback},
      {"-1", fallback},
      {"x", fallback},
      {"", fallback},
      {"+", fallback},
      {"18446744073709551616", fallback},
  };
  for (const Case& c : cases) {
    if (c.text != nullptr) {
      setenv("ORVANTA_AI_LLM_TIMEOUT_SECS", c.text, 1);
    } else {
      unsetenv("ORVANTA_AI_LLM_TIMEOUT_SECS");
    }
    // The claude and openai builds fail without a key, whatever its value; ollama needs none.
    setenv("ANTHROPIC_API_KEY", "k", 1);
    setenv("OPENAI_API_KEY", "k", 1);
    // Clients are built anew in each round, because the limits are fixed when the client is built.
    const auto ollama = build_as<OllamaClient>("ollama", "m");
    const auto claude = build_as<ClaudeClient>("claude", "m");
    const auto openai = build_as<OpenAiClient>("openai", "m");
    ASSERT_TRUE(ollama && claude && openai);
    // The Ollama client has no agent of its own; its limits are read from the client it wraps.
    EXPECT_EQ(ollama->record().agent().limits(), c.limits) << (c.text ? c.text : "unset");
    EXPECT_EQ(claude->agent().limits(), c.limits);
    EXPECT_EQ(openai->agent().limits(), c.limits);
  }
}

TEST_F(ProviderSelection, NamesKeysAndEffortSupport) {
  // Provider names are case-sensitive: "Claude" is unknown although "claude" is valid.
  auto unknown = build_provider_client("Claude", "m");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown llm provider 'Claude' (valid: mock, claude, openai, ollama, gemini)");
  struct Missing {
    const char* provider;
    const char* message;
  };
  const Missing missing[] = {
      {"openai", "llm provider 'openai' requires OPENAI_API_KEY to be set"},
      {"claude", "llm provider 'claude' requires ANTHROPIC_API_KEY to be set"},
      {"gemini", "llm provider 'gemini' requires GEMINI_API_KEY to be set"},
  };
  // The fixture has removed the keys, so each build must name the variable it lacks.
  for (const Missing& m : missing) {
    auto built = build_provider_client(m.provider, "m");
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), m.message);
  }
  setenv("OPENAI_API_KEY", "\xff\xfe", 1);  // not UTF-8: counts as unset
  EXPECT_FALSE(build_provider_client("openai", "m").has_value());

  setenv("OPENAI_API_KEY", "", 1);
  // Dated forms of the two supported models count as well.
  for (const char* model : {"gpt-5", "gpt-5-mini", "gpt-5-2025-08-07", "gpt-5-mini-2025-08-07"}) {
    const auto client = build_as<OpenAiClient>("openai", model);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->wire().supports_request_effort) << model;
  }
  // "gpt-5-nano" starts with "gpt-5" and is still refused, so a plain prefix test would be wrong
  // here. Matching is also case-sensitive.
  for (const char* model : {"gpt-5-nano", "gpt-4o", "gpt-4o-mini", "GPT-5"}) {
    const auto client = build_as<OpenAiClient>("openai", model);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->wire().supports_request_effort) << model;
  }
  const auto openai = build_as<OpenAiClient>("openai", "gpt-5");
  // OPENAI_BASE_URL is unset, so the default address applies.
  EXPECT_EQ(openai->wire().base_url, kOpenAiDefaultBaseUrl);
  EXPECT_EQ(openai->wire().max_tokens_field, "max_completion_tokens");
  EXPECT_TRUE(openai->supports_structured_outputs());
  EXPECT_TRUE(openai->wire().reports_cost);
  EXPECT_EQ(openai->model_id(), "gpt-5");
}

TEST_F(ProviderSelection, GeminiAndOllamaRecords) {
  setenv("GEMINI_API_KEY", "g", 1);
  struct Case {
    const char* effort;  // nullptr: unset
    std::optional<std::string> expected;
  };
  // The value is trimmed, so "  high " becomes "high", and one that is just white space counts as
  // unset.
  const Case cases[] = {{nullptr, std::nullopt}, {"   \t", std::nullopt}, {"  high ", "high"}, {"", std::nullopt}};
  for (const Case& c : cases) {
    if (c.effort) {
      setenv("ORVANTA_GEMINI_REASONING_EFFORT", c.effort, 1);
    } else {
      unsetenv("ORVANTA_GEMINI_REASONING_EFFORT");
    }
    const auto gemini = build_as<OpenAiClient>("gemini", "gemini-3.5-flash");
    ASSERT_TRUE(gemini);
    EXPECT_EQ(gemini->wire().reasoning_effort, c.expected);
    EXPECT_EQ(gemini->wire().base_url, kGeminiBaseUrl);
    EXPECT_EQ(gemini->wire().max_tokens_field, "max_tokens");
    // The effort from the environment is a fixed one; it does not let single requests choose their
    // own.
    EXPECT_FALSE(gemini->wire().supports_request_effort);
    EXPECT_FALSE(gemini->supports_structured_outputs());
    EXPECT_TRUE(gemini->wire().reports_cost);
  }
  // Built without any key or address in the environment.
  const auto ollama = build_as<OllamaClient>("ollama", "llama3.2");
  ASSERT_TRUE(ollama);
  const OpenAiWire& wire = ollama->record().wire();
  EXPECT_EQ(wire.base_url, kOllamaDefaultBaseUrl);
  EXPECT_FALSE(wire.reports_cost);
  EXPECT_FALSE(ollama->supports_structured_outputs());
  EXPECT_EQ(ollama->identity().provider, "ollama");
}

TEST_F(ProviderSelection, MockAnswersOnceThenFails) {
  const auto mock = build_as<MockClient>("mock", "anything");
  ASSERT_TRUE(mock);
  // The model name passed in is ignored.
  EXPECT_EQ(mock->model_id(), "mock");
  EXPECT_FALSE(mock->supports_structured_outputs());
  EXPECT_EQ(mock->identity().provider, "in-process");
  CompletionRequest request;
  // A forced tool choice does not change the scripted answer, which still finishes with Stop.
  request.tool_choice = ToolChoice::any();
  auto first = mock->complete(request);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->content, "mock");
  EXPECT_EQ(first->finish_reason, FinishReason::Stop);
  EXPECT_FALSE(first->usage.has_value());
  // The one scripted response is used up, so a further call is an error and not a repeat.
  auto second = mock->complete(request);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "llm backend error: mock: no scripted responses left");
}

TEST_F(ProviderSelection, EndToEndThroughBaseUrlVariables) {
  const std::string reply =
      R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";
  // Plain HTTP, because the built clients make their own agent and cannot be given server.agent().
  // The single scripted reply answers both calls below.
  ProviderServer server({Reply::json(reply)}, ProviderServer::Scheme::Http);
  setenv("OPENAI_API_KEY", "sk-env", 1);
  setenv("OPENAI_BASE_URL", server.url("/v1/").c_str(), 1);
  setenv("OLLAMA_BASE_URL", server.url("/ollama/v1").c_str(), 1);
  // The largest time-out still makes a working agent (limits clamped).
  setenv("ORVANTA_AI_LLM_TIMEOUT_SECS", "18446744073709551615", 1);
  CompletionRequest request;
  request.messages = {ChatMessage::user("hello")};
  // The order matters: log[0] is checked as the openai request and log[1] as the ollama one.
  for (const char* provider : {"openai", "ollama"}) {
    auto client = build_provider_client(provider, "gpt-4o-mini");
    ASSERT_TRUE(client.has_value());
    auto response = (*client)->complete(request);
    ASSERT_TRUE(response.has_value()) << provider << ": " << response.error().display();
    EXPECT_EQ(response->content, "hi");
    // Both replies carry the same usage and the model name is the same, so the provider alone
    // decides whether there is a cost.
    EXPECT_EQ(response->usage->cost_usd.has_value(), std::string_view(provider) == "openai");
  }
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v1/chat/completions");
  EXPECT_EQ(log[0].header("authorization"), std::vector<std::string>{"Bearer sk-env"});
  EXPECT_EQ(log[1].path, "/ollama/v1/chat/completions");
  // Ollama sends a constant token, and the OpenAI key from the environment must not reach it.
  EXPECT_EQ(log[1].header("authorization"), std::vector<std::string>{"Bearer ollama"});
}

// The address is not rejected while building; the failure appears on the first call, as a
// Transport error.
TEST_F(ProviderSelection, FileBaseUrlIsATransportError) {
  setenv("OPENAI_API_KEY", "k", 1);
  setenv("OPENAI_BASE_URL", "file:///etc", 1);
  auto client = build_provider_client("openai", "gpt-4o");
  ASSERT_TRUE(client.has_value());
  CompletionRequest request;
  request.messages = {ChatMessage::user("hello")};
  auto response = (*client)->complete(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, LlmClientError::Kind::Transport);
}

TEST_F(ProviderSelection, SharedClientsServeConcurrentCalls) {
  const std::string reply = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})";
  ProviderServer server({Reply::json(reply)});
  // One const client is shared by the threads without a lock, so complete() must not depend on
  // unguarded state that changes between calls.
  const OpenAiClient client(provider_wire("openai", "gpt-4o", test::secret("k"), server.url("/v1")), server.agent());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      CompletionRequest request;
      request.messages = {ChatMessage::user("ping")};
      for (int i = 0; i < 20; ++i) {
        // Successes are counted in an atomic and checked after the join; a failed call shows as a
        // total below 8 * 20 = 160.
        if (auto r = client.complete(request); r && r->content == "ok") ++answered;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the results are
  // read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 160);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 160u);
  for (const auto& r : log) EXPECT_EQ(r.request_on_connection, 1u);  // no connection reuse

  // The mock has one response and two threads race for it. Exactly one may win, so taking the
  // response must be a single atomic step.
  const auto mock = build_as<MockClient>("mock", "mock");
  std::atomic<int> successes{0};
  std::thread a([&] { successes += mock->complete({}).has_value(); });
  std::thread b([&] { successes += mock->complete({}).has_value(); });
  a.join();
  b.join();
  EXPECT_EQ(successes.load(), 1);
}

}  // namespace
}  // namespace orvanta::llm
