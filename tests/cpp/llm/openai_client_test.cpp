/*
 * Checks the chat-completions client from both ends: what a CompletionRequest and an OpenAiWire
 * become on the wire, and what a provider's reply becomes in the response. The first three tests
 * go through OpenAiClient::complete against a ProviderServer, which plays scripted replies and
 * logs the requests, so the log is read after the call. The later tests call the body builder, the
 * reply parser and the tool-call recovery directly, or compare identities without sending
 * anything. Expected bodies are compact JSON with members in ascending key order, so a new field
 * has to be put in its sorted place.
 */
#include "llm/openai_client.h"

#include <gtest/gtest.h>

#include <cmath>

#include "llm/client_identity.h"
#include "llm/llm_test_support.h"
#include "llm/openai_reply.h"
#include "llm/provider_selection.h"
#include "llm/provider_server.h"

namespace orvanta::llm {
namespace {

using test::json;
using test::ProviderServer;
using test::Reply;


// The per-provider fields come from provider_wire, so a test that wants a different value, such as
// a fixed effort, changes the returned record. The default address is for tests that build a body
// without connecting; tests that send pass the server's URL.
OpenAiWire wire_for(std::string_view provider, std::string model, std::string base_url = "http://unused/v1") {
  return provider_wire(provider, std::move(model), test::secret("sk-test"), std::move(base_url));
}

// The reply names a dated model while the test's client is built for "gpt-5-mini", so the cost
// check also shows that the dated name does not disturb pricing.
constexpr std::string_view kChatReply =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-5-mini-2025-08-07",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"4","refusal":null},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}})";

// Covers the full path once: URL, headers, body, reply and price. The agent comes from the server
// object, as in the other tests here that connect to it.
TEST(OpenAiClient, SendsTheChatCompletionsWireAndReadsTheReply) {
  // The replies are scripted before the client exists; complete() below then has something to
  // receive.
  ProviderServer server({Reply::json(std::string(kChatReply))});
  // The two trailing slashes are deliberate: the logged path must be "/v1/chat/completions", so
  // they have to be removed before the endpoint path is appended.
  OpenAiClient client(wire_for("openai", "gpt-5-mini", server.url("/v1//")), server.agent());
  auto response = client.complete(test::calculator_request());
  // ASSERT rather than EXPECT, because the lines below dereference the response.
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->content, "4");
  EXPECT_EQ(response->finish_reason, FinishReason::Stop);
  // Input costs 0.25 and output 2.0 per million tokens: 1000 tokens give 0.00025 and 500 give
  // 0.001, together 0.00125.
  EXPECT_DOUBLE_EQ(*response->usage->cost_usd, 1000 / 1e6 * 0.25 + 500 / 1e6 * 2.0);

  const auto log = server.requests();
  // Guards the log[0] accesses and shows that one complete() makes one request, without a retry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/chat/completions");
  // Comparing the whole vector also catches a header sent twice.
  EXPECT_EQ(log[0].header("authorization"), std::vector<std::string>{"Bearer sk-test"});
  EXPECT_EQ(log[0].header("content-type"), std::vector<std::string>{"application/json"});
  // The mapping to note: both system texts stay in their places in the message list, an assistant
  // turn that carries a tool call has null content, its arguments travel as a JSON string and not
  // as an object, and ToolChoice::any() becomes "required". The tool result is tied to its call by
  // the id "tu1".
  test::expect_sent_body(
      log[0].body,
      R"({"messages":[{"content":"You are terse.","role":"system"},{"content":"2+2?","role":"user"},)"
      R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"expr\":\"2+2\"}","name":"calc"},"id":"tu1","type":"function"}]},)"
      R"({"content":"4","role":"tool","tool_call_id":"tu1"},{"content":"Answer in digits.","role":"system"}],)"
      R"("model":"gpt-5-mini","reasoning_effort":"low","seed":7,"stop":["\n\n"],"temperature":0.5,"tool_choice":"required",)"
      R"("tools":[{"function":{"description":"Evaluate","name":"calc","parameters":{"type":"object"}},"type":"function"}]})");
}

// Two providers answer the same request through one client implementation. The differences under
// test are the token-limit field, the price and the URL prefix.
TEST(OpenAiClient, GeminiAndOllamaRepliesOverTheSameWire) {
  const std::string gemini_reply =
      R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"expr\":\"2+2\"}","name":"calc"},"id":"call_g","type":"function"}]}}],)"
      R"("created":1,"id":"g","model":"gemini-3.5-flash","object":"chat.completion",)"
      R"("usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})";
  const std::string ollama_reply =
      R"({"id":"chatcmpl-7","object":"chat.completion","created":1,"model":"llama3.2","system_fingerprint":"fp_ollama",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"Four."},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":26,"completion_tokens":3,"total_tokens":29}})";
  ProviderServer https({Reply::json(gemini_reply)});
  ProviderServer http({Reply::json(ollama_reply)}, ProviderServer::Scheme::Http);
  CompletionRequest request = test::calculator_request();
  // Both models refuse a request effort, so leaving it set would end complete() before a request
  // is sent.
  request.effort.reset();
  // Set so that the name of the token-limit field can be seen in both bodies.
  request.max_tokens = 64;

  // The base URL has a longer prefix here; the endpoint path is appended to it unchanged, giving
  // "/v1beta/openai/chat/completions".
  OpenAiClient gemini(wire_for("gemini", "gemini-3.5-flash", https.url("/v1beta/openai")), https.agent());
  auto g = gemini.complete(request);
  ASSERT_TRUE(g.has_value()) << g.error().display();
  // The wire's "tool_calls" maps to ToolUse. The reply's message has no content member, which is
  // not an error.
  EXPECT_EQ(g->finish_reason, FinishReason::ToolUse);
  ASSERT_EQ(g->tool_calls.size(), 1u);
  EXPECT_EQ(g->tool_calls[0].id, "call_g");
  // 10 input tokens at 1.5 and 5 output tokens at 9.0 per million: 0.000015 + 0.000045 = 0.00006.
  EXPECT_DOUBLE_EQ(*g->usage->cost_usd, 10 / 1e6 * 1.5 + 5 / 1e6 * 9.0);
  EXPECT_EQ(https.requests()[0].path, "/v1beta/openai/chat/completions");
  const JsonValue gemini_body = json(https.requests()[0].body);
  EXPECT_EQ(compact_json(*json_member(gemini_body, "max_tokens")), "64");
  // The limit must appear under one name, not both; "max_completion_tokens" is the field used for
  // the openai provider.
  EXPECT_EQ(json_member(gemini_body, "max_completion_tokens"), nullptr);

  // OllamaClient wraps an OpenAiClient, so this call runs the same request and reply code as the
  // one above.
  OllamaClient ollama(OpenAiClient(wire_for("ollama", "llama3.2", http.url("/v1/")), http.agent()));
  auto o = ollama.complete(request);
  ASSERT_TRUE(o.has_value()) << o.error().display();
  EXPECT_EQ(o->content, "Four.");
  EXPECT_EQ(o->usage->input_tokens, 26u);
  // The token counts are kept while the cost stays unset: an absent cost means "not priced", which
  // differs from a cost of zero.
  EXPECT_FALSE(o->usage->cost_usd.has_value());
  EXPECT_EQ(http.requests()[0].path, "/v1/chat/completions");
  // The parsed body is a temporary. It lives to the end of the full expression, so the pointer
  // from json_member is still valid while compact_json reads it.
  EXPECT_EQ(compact_json(*json_member(json(http.requests()[0].body), "max_tokens")), "64");
}

// The server has a good reply ready, so a request that slipped past the checks would succeed and
// fail the test at the ASSERT_FALSE.
TEST(OpenAiClient, RefusalsComeBeforeAnyConnection) {
  ProviderServer server({Reply::json(std::string(kChatReply))});
  const auto client = [&](std::string_view provider, std::string model, std::optional<std::string> effort = {}) {
    OpenAiWire wire = wire_for(provider, std::move(model), server.url("/v1"));
    if (effort) wire.reasoning_effort = effort;
    return OpenAiClient(std::move(wire), server.agent());
  };
  // Builds a request with one valid message, leaving the effort or the schema as the reason for a
  // refusal.
  const auto with = [](std::optional<Effort> effort, bool schema) {
    CompletionRequest r;
    r.messages = {ChatMessage::user("hi")};
    r.effort = effort;
    if (schema) r.output_schema = json(R"({"type":"object"})");
    return r;
  };
  struct Case {
    OpenAiClient client;
    CompletionRequest request;
    const char* message;
  };
  // gpt-5 accepts a medium request effort, as its low-medium-high profile says. The fixed "high"
  // on the wire is therefore what causes this refusal: a request may not replace it.
  OpenAiWire fixed_and_request = wire_for("openai", "gpt-5", server.url("/v1"));
  fixed_and_request.reasoning_effort = "high";
  // The messages are matched in full, so their wording is part of the contract. The last case
  // breaks two rules at once, effort and schema, and expects the effort message, which fixes the
  // order of the checks. Effort "max" fails on gpt-5 because its profile stops at high.
  const Case cases[] = {
      {client("gemini", "gemini-3.5-flash"), with(Effort::Low, false),
       "gemini: request effort=low is not supported by model gemini-3.5-flash under profile unsupported"},
      {client("openai", "gpt-5"), with(Effort::Max, false),
       "openai: request effort=max is not supported by model gpt-5 under profile reasoning-effort-low-medium-high-v1"},
      {client("openai", "gpt-4o"), with(Effort::High, false),
       "openai: request effort=high is not supported by model gpt-4o under profile unsupported"},
      {OpenAiClient(std::move(fixed_and_request), server.agent()), with(Effort::Medium, false),
       "openai: request effort cannot override the client's fixed reasoning_effort"},
      {client("ollama", "llama3.2"), with(std::nullopt, true), "ollama: strict output_schema is not supported by this client"},
      {client("ollama", "llama3.2"), with(Effort::Low, true),
       "ollama: request effort=low is not supported by model llama3.2 under profile unsupported"},
  };
  for (const Case& c : cases) {
    auto r = c.client.complete(c.request);
    ASSERT_FALSE(r.has_value()) << c.message;
    // Unsupported separates a request this client cannot express from a Backend error, which the
    // reply tests below expect for malformed replies.
    EXPECT_EQ(r.error().kind, LlmClientError::Kind::Unsupported);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The check that gives the test its point: after six refusals the server has logged no request.
  EXPECT_TRUE(server.requests().empty());
}

// Unset request fields are left out of the body, whereas "messages" is written even when empty.
// Each expected string therefore shows just the members that its case causes.
TEST(OpenAiClient, BodyRulesPerProvider) {
  struct Case {
    const char* what;
    OpenAiWire wire;
    CompletionRequest request;
    const char* body;
  };
  // Takes a generic callable, so that a case can set its fields inline on a default request.
  const auto with = [](auto change) {
    CompletionRequest r;
    change(r);
    return r;
  };
  // A fixed effort on the wire is sent for gemini even though a request effort is refused for that
  // provider; the two follow separate rules.
  OpenAiWire gemini_fixed = wire_for("gemini", "g");
  gemini_fixed.reasoning_effort = "high";
  std::vector<Case> cases;
  // For openai the limit of 9 goes out as "max_completion_tokens".
  cases.push_back({"openai max tokens", wire_for("openai", "m"), with([](auto& r) { r.max_tokens = 9; }),
                   R"({"max_completion_tokens":9,"messages":[],"model":"m"})"});
  cases.push_back({"gemini fixed effort", std::move(gemini_fixed), {}, R"({"messages":[],"model":"g","reasoning_effort":"high"})"});
  // Here the effort comes from the request, and the model's profile allows it. It lands in the
  // same body field as a fixed effort.
  cases.push_back({"gpt-5 effort high", wire_for("openai", "gpt-5"), with([](auto& r) { r.effort = Effort::High; }),
                   R"({"messages":[],"model":"gpt-5","reasoning_effort":"high"})"});
  // A tool choice without tools is dropped and not reported as an error, so the body has neither
  // "tool_choice" nor "tools".
  cases.push_back({"named tool without tools", wire_for("openai", "m"), with([](auto& r) { r.tool_choice = ToolChoice::tool("t"); }),
                   R"({"messages":[],"model":"m"})"});
  // With the tool offered, the same choice is written as an object naming the function, unlike the
  // plain string "required" used for ToolChoice::any().
  cases.push_back({"named tool", wire_for("openai", "m"),
                   with([](auto& r) {
                     r.tools = {ToolSpec{"t", "", json("{}")}};
                     r.tool_choice = ToolChoice::tool("t");
                   }),
                   R"({"messages":[],"model":"m","tool_choice":{"function":{"name":"t"},"type":"function"},)"
                   R"("tools":[{"function":{"description":"","name":"t","parameters":{}},"type":"function"}]})"});
  // The caller's schema is wrapped under a constant name with strict set to true; the schema
  // itself passes through unchanged.
  cases.push_back({"schema", wire_for("openai", "m"), with([](auto& r) { r.output_schema = json(R"({"type":"object"})"); }),
                   R"({"messages":[],"model":"m","response_format":{"json_schema":{"name":"orvanta_structured_output",)"
                   R"("schema":{"type":"object"},"strict":true},"type":"json_schema"}})"});
  // The tool result marked as failed looks like a normal one on the wire: the error flag has no
  // field there, and just the text "failed" tells the model. Arguments given as b, a come out as
  // a, b inside the string, because they are rendered with sorted keys too.
  cases.push_back({"messages", wire_for("openai", "m"),
                   with([](auto& r) {
                     r.messages = {ChatMessage::assistant("text"), ChatMessage::tool("c", "failed", true),
                                   ChatMessage::assistant("", {ToolCall{"i", "f", json(R"({"b":1,"a":2})")}})};
                   }),
                   R"({"messages":[{"content":"text","role":"assistant"},{"content":"failed","role":"tool","tool_call_id":"c"},)"
                   R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"f"},"id":"i","type":"function"}]}],"model":"m"})"});
  // JSON has no NaN, so the value is written as null and building the body still succeeds.
  cases.push_back({"nan temperature", wire_for("openai", "m"), with([](auto& r) { r.temperature = std::nanf(""); }),
                   R"({"messages":[],"model":"m","temperature":null})"});
  for (const Case& c : cases) {
    auto body = openai_request_body(c.request, c.wire);
    ASSERT_TRUE(body.has_value()) << c.what;
    EXPECT_EQ(compact_json(*body), c.body) << c.what;
  }
  // The URL helper alone: a run of trailing slashes collapses, not just a single one.
  EXPECT_EQ(openai_chat_completions_url("https://x/v1//"), "https://x/v1/chat/completions");
}

// Identities are compared by hash. The expected hashes come from make_client_identity with the
// pairs spelled out, so a renamed pair or a changed value in the client shows up here.
TEST(OpenAiClient, WireIdentityPairs) {
  // The agent is needed to construct the client, but no request is sent, so the example address is
  // not contacted.
  const auto id = [](std::string_view provider, std::string model) {
    return OpenAiClient(wire_for(provider, std::move(model), "https://api.example/v1/"), HttpAgent(llm_http_limits(1))).identity();
  };
  const ClientIdentity four = id("openai", "gpt-4o");
  EXPECT_EQ(four.provider, "openai");
  // The provider "x" and the pair a=b differ from the client's own values and the endpoint hash
  // still matches, so it depends on neither. The slash at the end of the client's URL is gone
  // before hashing.
  EXPECT_EQ(four.endpoint_sha256, make_client_identity("x", "https://api.example/v1", {{"a", "b"}}).endpoint_sha256);
  // The reverse check: provider and URL are placeholders, so the defaults hash rests on the pairs.
  // A model without request effort gets wire version v2 and no "request_effort" pair.
  EXPECT_EQ(four.wire_defaults_sha256, make_client_identity("x", "y",
                                                            {{"wire", "openai-chat-completions-v2"},
                                                             {"max_tokens_field", "max_completion_tokens"},
                                                             {"reasoning_effort", "<none>"},
                                                             {"structured_outputs", "strict-json-schema-v1"}})
                                           .wire_defaults_sha256);
  // Support for request effort changes two things: the wire version becomes v3, and the profile
  // name is added as a pair.
  EXPECT_EQ(id("openai", "gpt-5").wire_defaults_sha256,
            make_client_identity("x", "y",
                                 {{"wire", "openai-chat-completions-v3"},
                                  {"max_tokens_field", "max_completion_tokens"},
                                  {"reasoning_effort", "<none>"},
                                  {"request_effort", "reasoning-effort-low-medium-high-v1"},
                                  {"structured_outputs", "strict-json-schema-v1"}})
                .wire_defaults_sha256);
  // Ollama stays on v2 but differs from gpt-4o in its token field and in structured outputs, so
  // their hashes differ.
  EXPECT_EQ(id("ollama", "llama3.2").wire_defaults_sha256,
            make_client_identity("x", "y",
                                 {{"wire", "openai-chat-completions-v2"},
                                  {"max_tokens_field", "max_tokens"},
                                  {"reasoning_effort", "<none>"},
                                  {"structured_outputs", "unsupported"}})
                .wire_defaults_sha256);
}

// Fixes how finish reason, refusal, text and tool calls outrank one another when a reply carries
// several of them.
TEST(OpenAiReply, ReadsEveryProvidersReplies) {
  struct Case {
    const char* what;
    const char* reply;
    // When this is set, the three fields after it are not checked.
    const char* error;  // or nullptr
    FinishReason finish;
    const char* content;
    std::size_t calls;
  };
  // A missing message is an error, but a null one parses and finishes as Error. Tool calls
  // override "stop". One call with bad arguments ("{} x" has trailing text) drops both calls yet
  // keeps ToolUse, while trailing white space is accepted. A non-empty refusal replaces the
  // content, and content_filter outranks both the refusal's finish reason and the calls. An
  // unrecognised reason such as "max_tokens" becomes Error.
  const Case cases[] = {
      {"empty choices", R"({"choices":[]})", "openai: missing choices", {}, "", 0},
      {"empty object", "{}", "openai: missing choices", {}, "", 0},
      {"not an object", "[1]", "openai: missing choices", {}, "", 0},
      {"empty choice", R"({"choices":[{}]})", "openai: missing message", {}, "", 0},
      {"choice without message", R"({"choices":[{"index":0}]})", "openai: missing message", {}, "", 0},
      {"null message", R"({"choices":[{"message":null}]})", nullptr, FinishReason::Error, "", 0},
      {"two calls beat stop",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"b","function":{"name":"g","arguments":"[1] \n"}}]},"finish_reason":"stop"}]})",
       nullptr, FinishReason::ToolUse, "", 2},
      {"bad second arguments",
       R"({"choices":[{"message":{"content":"x","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"b","function":{"name":"g","arguments":"{} x"}}]},"finish_reason":"stop"}]})",
       nullptr, FinishReason::ToolUse, "x", 0},
      {"content filter with refusal",
       R"({"choices":[{"message":{"content":"","refusal":"no","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"content_filter"}]})",
       nullptr, FinishReason::ContentFilter, "no", 0},
      {"refusal beats content", R"({"choices":[{"message":{"content":"yes","refusal":"no"},"finish_reason":"stop"}]})",
       nullptr, FinishReason::Refusal, "no", 0},
      {"empty refusal ignored", R"({"choices":[{"message":{"content":"yes","refusal":""},"finish_reason":"stop"}]})",
       nullptr, FinishReason::Stop, "yes", 0},
      {"length", R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"}]})", nullptr, FinishReason::Length, "a", 0},
      {"function_call", R"({"choices":[{"message":{"content":"a"},"finish_reason":"function_call"}]})", nullptr,
       FinishReason::ToolUse, "a", 0},
      {"max_tokens", R"({"choices":[{"message":{"content":"a"},"finish_reason":"max_tokens"}]})", nullptr,
       FinishReason::Error, "a", 0},
      {"array content", R"({"choices":[{"message":{"content":["a"]},"finish_reason":"stop"}]})", nullptr,
       FinishReason::Stop, "", 0},
  };
  for (const Case& c : cases) {
    // The default tool choice and the empty tool list keep recovery from text out of these cases.
    auto r = parse_openai_reply(json(c.reply), ToolChoice{}, {}, "gpt-4o", true);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, LlmClientError::Kind::Backend);
      EXPECT_EQ(r.error().message, c.error) << c.what;
      // An error result holds no response, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->finish_reason, c.finish) << c.what;
    EXPECT_EQ(r->content, c.content) << c.what;
    EXPECT_EQ(r->tool_calls.size(), c.calls) << c.what;
  }
  // A call without id and name is still kept; its arguments string is enough.
  auto calls = parse_openai_reply(json(R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{\"b\":1}"}}]}}]})"),
                                  ToolChoice{}, {}, "m", true);
  ASSERT_EQ(calls->tool_calls.size(), 1u);
  EXPECT_EQ(calls->tool_calls[0].id, "");
  EXPECT_EQ(calls->tool_calls[0].name, "");
}

// Bad usage costs the reply its usage, not its success.
TEST(OpenAiReply, UsageAndCost) {
  struct Case {
    const char* usage;
    bool kept;
  };
  // Both counts are required. A total is optional but must equal their sum: 10 + 5 = 15 is kept,
  // 16 is not. 4294967296 is 2^32, one more than an unsigned 32-bit count can hold, and it is
  // rejected instead of wrapping to 0.
  const Case cases[] = {
      {R"({"prompt_tokens":10,"completion_tokens":5})", true},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})", true},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":16})", false},
      {R"({"prompt_tokens":4294967296,"completion_tokens":5})", false},
      {R"({"prompt_tokens":-1,"completion_tokens":5})", false},
      {R"({"prompt_tokens":10})", false},
      {R"({})", false},
      {R"([10,5])", false},
  };
  for (const Case& c : cases) {
    auto r = parse_openai_reply(json(std::string(R"({"choices":[{"message":{}}],"usage":)") + c.usage + "}"), ToolChoice{},
                                {}, "m", true);
    // Checked for the rejected cases as well: the reply parses even when its usage is thrown away.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->usage.has_value(), c.kept) << c.usage;
    if (c.kept) {
      EXPECT_EQ(r->usage->input_tokens, 10u);
      EXPECT_EQ(r->usage->output_tokens, 5u);
    }
  }
  // The client's model prices the call, not the reply's; 2.0 / 8.0 per million.
  const std::string reply = R"({"model":"gpt-4o","choices":[{"message":{}}],"usage":{"prompt_tokens":1000,"completion_tokens":500}})";
  // The same reply text is priced under different model arguments; gpt-5-mini gives 0.00025 +
  // 0.001 = 0.00125.
  auto priced = parse_openai_reply(json(reply), ToolChoice{}, {}, "gpt-5-mini", true);
  EXPECT_DOUBLE_EQ(*priced->usage->cost_usd, 1000 / 1e6 * 0.25 + 500 / 1e6 * 2.0);
  // At 1.5 and 9.0 per million the same counts cost 0.0015 + 0.0045 = 0.006.
  auto gemini = parse_openai_reply(json(reply), ToolChoice{}, {}, "gemini-3.5-flash", true);
  EXPECT_DOUBLE_EQ(*gemini->usage->cost_usd, 1000 / 1e6 * 1.5 + 500 / 1e6 * 9.0);
  // Two separate reasons for no cost: reporting is switched off, or the model has no known price.
  // The usage is present in both, which is why it can be dereferenced.
  EXPECT_FALSE(parse_openai_reply(json(reply), ToolChoice{}, {}, "gpt-5-mini", false)->usage->cost_usd.has_value());
  EXPECT_FALSE(parse_openai_reply(json(reply), ToolChoice{}, {}, "unknown", true)->usage->cost_usd.has_value());
}

// Some models answer a forced tool choice with JSON in the text instead of a tool call. The first
// part tests the text search alone, the second its use by the parser.
TEST(OpenAiReply, RecoversAForcedToolCallFromText) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string_view> tools;
    const char* name;  // nullptr: nothing found
    const char* arguments;
  };
  // The search takes the first brace up to its match, skipping braces and escaped quotes inside
  // strings, and does not try a later object if that one is invalid. A string "name" must be an
  // offered tool; its "parameters" or "arguments" are then used, or {} if neither is there.
  // Without a string name, a sole tool takes the whole object, while two tools are ambiguous and
  // give nothing.
  const Case cases[] = {
      {"sentence then object", R"(Here you go: {"x":1} done)", {"only"}, "only", R"({"x":1})"},
      {"named second tool", R"({"name":"second","parameters":{"q":"a"}})", {"first", "second"}, "second", R"({"q":"a"})"},
      {"arguments member", R"({"name":"first","arguments":[1]})", {"first", "second"}, "first", "[1]"},
      {"unoffered name", R"({"name":"third","parameters":{}})", {"first", "second"}, nullptr, ""},
      {"name only", R"({"name":"first"})", {"first", "second"}, "first", "{}"},
      {"brace in a string", R"(x {"s":"a}b\"}"} y)", {"only"}, "only", R"({"s":"a}b\"}"})"},
      {"unbalanced", R"(x {"a":{"b":1})", {"only"}, nullptr, ""},
      {"first object invalid", R"({x} {"a":1})", {"only"}, nullptr, ""},
      {"no object", "plain text", {"only"}, nullptr, ""},
      {"tool_calls member", R"({"tool_calls":[]})", {"only"}, nullptr, ""},
      {"two tools unnamed", R"({"x":1})", {"a", "b"}, nullptr, ""},
      {"name not a string", R"({"name":5,"x":1})", {"only"}, "only", R"({"name":5,"x":1})"},
  };
  for (const Case& c : cases) {
    const std::optional<ToolCall> call = recover_tool_call(c.text, c.tools);
    // Stops on a mismatch, so c.name is not null wherever a call is inspected below.
    ASSERT_EQ(call.has_value(), c.name != nullptr) << c.what;
    if (call) {
      EXPECT_EQ(call->name, c.name) << c.what;
      // The id is derived from the tool name, since text carries no call id.
      EXPECT_EQ(call->id, std::string("recovered_") + c.name) << c.what;
      EXPECT_EQ(compact_json(call->arguments), c.arguments) << c.what;
    }
  }
  const std::string reply = R"({"choices":[{"message":{"content":"Sure: {\"x\":1}"},"finish_reason":"stop"}]})";
  // With a forced choice the recovered call turns "stop" into ToolUse, and the text it came from
  // stays in the content.
  auto forced = parse_openai_reply(json(reply), ToolChoice::any(), {"calc"}, "m", false);
  ASSERT_EQ(forced->tool_calls.size(), 1u);
  EXPECT_EQ(forced->finish_reason, FinishReason::ToolUse);
  EXPECT_EQ(forced->content, "Sure: {\"x\":1}");
  EXPECT_EQ(forced->tool_calls[0].id, "recovered_calc");
  // The same reply under the default choice: JSON in the text is then an ordinary answer and must
  // not become a call.
  auto automatic = parse_openai_reply(json(reply), ToolChoice{}, {"calc"}, "m", false);
  EXPECT_TRUE(automatic->tool_calls.empty());
  EXPECT_EQ(automatic->finish_reason, FinishReason::Stop);
}

}  // namespace
}  // namespace orvanta::llm
