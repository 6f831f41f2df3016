// Model-call traces: charging a step's calls to the run, the trace atoms and
// their JSON images, a recording that fails part-way, and the two readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/belief_graph_fixture.h"
#include "ai/model_calls/llm_call_record.h"
#include "ai/model_calls/llm_trace.h"
#include "ai/run_context.h"
#include "ai/tools/tool_registry.h"
#include "llm/client_identity.h"
#include "llm/mock_client.h"
#include "llm/request_fingerprint.h"
#include "llm/wire_json.h"
#include "mem/clock.h"
#include "sql/json/json_number.h"

namespace orvanta::ai::test {
namespace {

using llm::CompletionRequest;
using llm::CompletionResponse;
using llm::LlmClientError;
using llm::LlmResult;
using llm::Usage;

// Checks how finished model calls are charged to a run, stored as llm_trace atoms and read back.
// mock_call pairs a request with a ready-made outcome, so no client is asked for an answer here.
// llm_call_record takes a batch of such calls, adds their usage to the run's totals and writes an
// atom per call; charge_call_usage and the image functions are also tested alone, on plain values.
// A total that can't be known is an empty optional, which is kept apart from zero throughout.
// Images are compared as compact JSON text, so key order and number format count.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fields other than the message keep their defaults, so two requests from here differ only in
// their text.
CompletionRequest request_saying(std::string text) {
  CompletionRequest request;
  request.messages = {llm::ChatMessage::user(std::move(text))};
  return request;
}

// A success whose only varying part is its usage. An empty optional means that the answer reported
// none.
LlmResult<CompletionResponse> answered(std::optional<Usage> usage) {
  return CompletionResponse{"ok", {}, llm::FinishReason::Stop, usage};
}

// The model id is fixed to "mock", so a test can work out a call's expected hash with
// request_hash("mock", request).
LlmCall mock_call(const CompletionRequest& request, const LlmResult<CompletionResponse>& outcome) {
  return LlmCall(request, "mock", llm::in_process_identity(), outcome);
}

// The result is JSON text, so a string member keeps its quotes. "(absent)" tells a missing key
// from a stored null, which comes back as "null".
std::string member_text(const sql::JsonValue& value, std::string_view key) {
  const sql::JsonValue* member = llm::json_member(value, key);
  return member != nullptr ? llm::compact_json(*member) : "(absent)";
}

// A graph, tools, budget and configuration for fresh runs over region "agent".
class LlmTraceTest : public BeliefGraphTest {
 protected:
  // The graph is a parameter so that a run can write to a region other than the fixture's own.
  // Token and cost totals start at a known zero, which the refused call in the first test leaves
  // in place.
  RunContext fresh_run(BeliefGraph& graph) {
    return RunContext("goal", client_, graph, tools_, budget_, config_);
  }

  // Makes region `name`, whose embedder fails on its `fail_at`-th call (1-based).
  std::unique_ptr<BeliefGraph> graph_failing_at(std::string_view name, int fail_at) {
    auto embedder = mem::test::scripted(8);
    auto inner = std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine);
    // The lambda owns its call counter and a shared pointer to the real embedder, so both live on
    // after this function returns.
    embedder->answer = [inner, fail_at, n = 0](mem::TextList texts) mutable
        -> Result<mem::EmbeddingVectors, mem::EmbedError> {
      // Only the one call fails. With fail_at 2, call 1 is embedded, call 2 fails and a call 3
      // would succeed again, so a missing third trace shows that recording stopped, not that the
      // embedder stayed down.
      if (++n == fail_at) return std::unexpected(mem::EmbedError::backend("embedder down"));
      return inner->embed(texts);
    };
    auto made = memory_->create_region(name, embedder);
    // EXPECT is used because the ASSERT macros return without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(made) << made.error().message();
    return std::make_unique<BeliefGraph>(memory_, std::string(name));
  }

  // The script is empty because these tests pass in finished outcomes and don't ask the client for
  // answers.
  std::shared_ptr<llm::LlmClient> client_ =
      std::make_shared<llm::MockClient>(std::deque<CompletionResponse>{});
  ToolRegistry tools_;
  AgentBudget budget_;
  AgentConfig config_;
  ResolvedPrompt prompt_ = PromptLibrary().resolve(PromptId::Execute);
};

// A call refused before dispatch costs a known zero, so the totals stay at 0. A call that failed
// later, or an answer without usage, has an unknown cost and empties both totals. Tokens and cost
// are judged apart: 10 input and 5 output tokens count as 15 even when the cost is missing,
// negative or NaN.
TEST_F(LlmTraceTest, OneCallOnAFreshRunChargesTheRunAndItsTrace) {
  struct Case {
    const char* name;
    LlmResult<CompletionResponse> outcome;
    std::optional<std::uint64_t> tokens;
    std::optional<double> cost;
    const char* trace_cost;  // the payload's "cost_usd"
    const char* usage;       // the response image's "usage"
    // Only failure images carry this key, so successes expect "(absent)".
    const char* pre_dispatch;
  };
  const Case cases[] = {
      {"refused before dispatch", std::unexpected(LlmClientError::unsupported("no tools")), 0, 0.0,
       "0", "null", "true"},
      {"transport failure", std::unexpected(LlmClientError::transport("reset")), std::nullopt,
       std::nullopt, "null", "null", "false"},
      {"backend failure", std::unexpected(LlmClientError::backend("bad")), std::nullopt,
       std::nullopt, "null", "null", "false"},
      {"no usage", answered(std::nullopt), std::nullopt, std::nullopt, "null", "null", "(absent)"},
      {"usage without cost", answered(Usage{10, 5, std::nullopt}), 15, std::nullopt, "null",
       R"({"cost_usd":null,"input_tokens":10,"output_tokens":5})", "(absent)"},
      {"negative cost", answered(Usage{10, 5, -1.0}), 15, std::nullopt, "null",
       R"({"cost_usd":null,"input_tokens":10,"output_tokens":5})", "(absent)"},
      {"NaN cost", answered(Usage{10, 5, kNaN}), 15, std::nullopt, "null",
       R"({"cost_usd":null,"input_tokens":10,"output_tokens":5})", "(absent)"},
      {"countable cost", answered(Usage{10, 5, 0.033}), 15, 0.033, "0.033",
       R"({"cost_usd":0.033,"input_tokens":10,"output_tokens":5})", "(absent)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new graph handle and run give each case zero totals, but the atoms of earlier cases stay
    // in the region. That is why traces are counted before and after.
    BeliefGraph graph(memory_, "agent");
    RunContext run = fresh_run(graph);
    const std::size_t traces_before = atoms_of_kind("llm_trace").size();
    auto recorded = llm_call_record(run, {mock_call(request_saying(c.name), c.outcome)}, prompt_);
    ASSERT_TRUE(recorded) << recorded.error().message();
    EXPECT_EQ(run.tokens_used, c.tokens);
    EXPECT_EQ(run.cost_usd, c.cost);

    const std::vector<mem::UnsealedAtom> traces = atoms_of_kind("llm_trace");
    ASSERT_EQ(traces.size(), traces_before + 1);
    // Relies on atoms being listed oldest first, so the last one belongs to this case.
    const sql::JsonValue& payload = traces.back().payload;
    EXPECT_EQ(member_text(payload, "cost_usd"), c.trace_cost);
    const sql::JsonValue* response = llm::json_member(payload, "response");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(member_text(*response, "usage"), c.usage);
    EXPECT_EQ(member_text(*response, "pre_dispatch"), c.pre_dispatch);
  }
}

// Once a total is unknown, later usage can't make it known again. A refusal adds zero, so it
// changes neither a known total nor an unknown one.
TEST(ChargeCallUsage, CountersOnceUnknownStayUnknownAndOverflowIsUnknown) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> tokens_before;
    std::optional<double> cost_before;
    LlmResult<CompletionResponse> outcome;
    std::optional<std::uint64_t> tokens_after;
    std::optional<double> cost_after;
  };
  // Both boundary cases add 4 + 2 = 6 tokens. From kMax - 6 the sum lands exactly on kMax and is
  // kept; from kMax - 5 it would pass it by one, so the total becomes unknown instead of wrapping
  // round.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest counts add up to 2 * 4294967295 = 8589934590, which needs a sum wider than 32
  // bits. Two maximal costs add up to infinity, so the cost becomes unknown while the tokens stay
  // known. A cost of -0.0 counts as zero, not as negative.
  const Case cases[] = {
      {"unknown stays unknown", std::nullopt, std::nullopt, answered(Usage{1, 2, 0.5}),
       std::nullopt, std::nullopt},
      {"tokens past u64", kMax - 5, 1.0, answered(Usage{4, 2, 0.5}), std::nullopt, 1.5},
      {"tokens up to u64", kMax - 6, 1.0, answered(Usage{4, 2, 0.5}), kMax, 1.5},
      {"largest counts", 0, 0.0, answered(Usage{4294967295u, 4294967295u, 0.0}),
       std::uint64_t{8589934590}, 0.0},
      {"cost total overflows", 0, std::numeric_limits<double>::max(),
       answered(Usage{1, 1, std::numeric_limits<double>::max()}), 2, std::nullopt},
      {"negative zero counts", 7, 0.25, answered(Usage{1, 1, -0.0}), 9, 0.25},
      {"infinite cost", 7, 0.25, answered(Usage{1, 1, INFINITY}), 9, std::nullopt},
      {"refusal leaves unknown alone", std::nullopt, 2.0,
       std::unexpected(LlmClientError::unsupported("x")), std::nullopt, 2.0},
      {"http failure", 7, 0.25, std::unexpected(LlmClientError::http(500, "down", std::nullopt)),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // charge_call_usage changes both totals in place, so it works on copies of the constant case
    // values.
    std::optional<std::uint64_t> tokens = c.tokens_before;
    std::optional<double> cost = c.cost_before;
    charge_call_usage(tokens, cost, c.outcome);
    EXPECT_EQ(tokens, c.tokens_after);
    EXPECT_EQ(cost, c.cost_after);
  }
}

TEST_F(LlmTraceTest, TraceAtomHoldsTheHashTheImagesAndNoPromptText) {
  CompletionRequest request = request_saying("add one");
  request.temperature = 0.0f;
  const LlmResult<CompletionResponse> success = CompletionResponse{
      "ok",
      {llm::ToolCall{"c1", "f", mem::test::parse_json(R"({"a":1})")}},
      llm::FinishReason::Stop,
      Usage{1000, 2000, 0.033}};
  const LlmResult<CompletionResponse> throttled =
      std::unexpected(LlmClientError::http(429, "slow down", 30));
  const CompletionRequest second = request_saying("again");

  RunContext run = fresh_run(*graph_);
  // Clock readings on both sides of the recording bound the timestamp checked at the end.
  const std::int64_t before = mem::now_micros();
  auto recorded =
      llm_call_record(run, {mock_call(request, success), mock_call(second, throttled)}, prompt_);
  ASSERT_TRUE(recorded) << recorded.error().message();
  const std::int64_t after = mem::now_micros();

  const std::vector<mem::UnsealedAtom> traces = atoms_of_kind("llm_trace");
  ASSERT_EQ(traces.size(), 2u);
  const mem::UnsealedAtom& first = traces[0];
  // The atom's text is the hash of model id and request, so a trace can be found by its request
  // without storing the request's words.
  EXPECT_EQ(first.text, llm::request_hash("mock", request));
  EXPECT_EQ(traces[1].text, llm::request_hash("mock", second));
  EXPECT_TRUE(first.immutable && traces[1].immutable);

  std::vector<std::string> keys;
  // The whole key list is compared, so a new payload field fails here, and so would a copy of the
  // request.
  for (const sql::JsonMember& member : first.payload.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cost_usd", "model_id", "prompt",
                                            "recorded_at_micros", "response"}));
  EXPECT_EQ(member_text(first.payload, "model_id"), R"("mock")");
  EXPECT_EQ(member_text(first.payload, "cost_usd"), "0.033");
  EXPECT_EQ(member_text(first.payload, "response"),
            R"({"attempt":1,"content":"ok","finish_reason":"Stop","tool_calls":[{"arguments":{"a":1},"id":"c1","name":"f"}],"usage":{"cost_usd":0.033,"input_tokens":1000,"output_tokens":2000}})");
  // The attempt is 1 for the second call as well: it isn't the call's position in the batch. The
  // failure was an answer from the provider, so pre_dispatch is false.
  EXPECT_EQ(member_text(traces[1].payload, "response"),
            R"({"attempt":1,"error":{"kind":"http","message":"slow down","retry_after":30,"status":429},"pre_dispatch":false,"usage":null})");
  // The prompt is named by hash, node, source and version; its text isn't part of the image.
  EXPECT_EQ(member_text(first.payload, "prompt"),
            R"({"hash":")" + prompt_.hash + R"(","node":"execute","source":"shipped_default","version":1})");
  EXPECT_EQ(member_text(first.payload, "prompt"), member_text(traces[1].payload, "prompt"));
  const std::optional<std::uint64_t> at =
      sql::json_number_u64(*llm::json_member(first.payload, "recorded_at_micros"));
  // Must hold before the lines below read the optional's value.
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, static_cast<std::uint64_t>(before));
  EXPECT_LE(*at, static_cast<std::uint64_t>(after));

  // The usage of both calls was charged: the failure made it unknown.
  EXPECT_FALSE(run.tokens_used || run.cost_usd);
}

TEST(LlmTraceImages, ErrorKindsAndOverrideProvenance) {
  struct Case {
    LlmClientError error;
    const char* image;
  };
  // Only http failures carry status and retry_after, and an unknown retry_after is written as
  // null. Only an unsupported request counts as refused before dispatch. The attempt number is the
  // one passed in.
  const Case cases[] = {
      {LlmClientError::unsupported("no schema"),
       R"({"attempt":3,"error":{"kind":"unsupported_request","message":"no schema"},"pre_dispatch":true,"usage":null})"},
      {LlmClientError::backend("bad reply"),
       R"({"attempt":3,"error":{"kind":"backend","message":"bad reply"},"pre_dispatch":false,"usage":null})"},
      {LlmClientError::http(503, "", std::nullopt),
       R"({"attempt":3,"error":{"kind":"http","message":"","retry_after":null,"status":503},"pre_dispatch":false,"usage":null})"},
      {LlmClientError::transport("reset"),
       R"({"attempt":3,"error":{"kind":"transport","message":"reset"},"pre_dispatch":false,"usage":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(llm::compact_json(llm_outcome_image(std::unexpected(c.error), 3)), c.image);
  }

  PromptLibrary library;
  // An override changes the source to "override" and brings its own version, where a default gives
  // "shipped_default" and 1.
  library.set_override(PromptId::AcceptanceCritic, "judge strictly", 4);
  const ResolvedPrompt prompt = library.resolve(PromptId::AcceptanceCritic);
  EXPECT_EQ(llm::compact_json(prompt_provenance(prompt)),
            R"({"hash":")" + prompt.hash +
                R"(","node":"acceptance_critic","source":"override","version":4})");
}

// Storing a trace takes one embedder call, so fail_at picks the trace that fails. Of three calls
// with fail_at 2, one is confirmed, but all three are kept in the error, so a caller loses no
// call.
TEST_F(LlmTraceTest, FailedRecordingKeepsEveryCallAndCountsTheStoredOnes) {
  struct Case {
    const char* region;
    std::size_t calls;
    int fail_at;  // the recording that fails, 1-based
    const char* message;
  };
  const Case cases[] = {
      {"second_of_three", 3, 2, "failed to persist LLM traces (1 confirmed; 3 retained)"},
      {"first_of_two", 2, 1, "failed to persist LLM traces (0 confirmed; 2 retained)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    std::unique_ptr<BeliefGraph> graph = graph_failing_at(c.region, c.fail_at);
    RunContext run = fresh_run(*graph);
    // Set by hand so that the error's usage can be seen to carry the run's step count.
    run.steps = 4;
    std::vector<LlmCall> calls;
    std::vector<CompletionRequest> requests;
    for (std::size_t i = 0; i < c.calls; ++i) {
      // The requests are kept here because the calls are moved into llm_call_record, and their
      // hashes are needed again afterwards.
      requests.push_back(request_saying("call " + std::to_string(i)));
      calls.push_back(mock_call(requests.back(), answered(Usage{100, 10, 0.5})));
    }
    auto recorded = llm_call_record(run, std::move(calls), prompt_);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().message(), c.message);
    const auto* persist = recorded.error().get_if<AgentRuntimeError::TracePersist>();
    // get_if gives a null pointer for another kind of error, so this has to hold before the record
    // is read.
    ASSERT_NE(persist, nullptr);
    const TracePersistRecord& record = *persist->record;
    EXPECT_EQ(record.confirmed_persisted, static_cast<std::uint64_t>(c.fail_at - 1));
    // The storage error is kept as it was, beside the summary message that wraps it.
    EXPECT_EQ(record.error.message(), "embedding backend error: embedder down");

    // Every call was charged, stored or not, and the run keeps the charge.
    EXPECT_EQ(record.usage.tokens_used, std::optional<std::uint64_t>(110 * c.calls));
    EXPECT_EQ(record.usage.cost_usd, std::optional<double>(0.5 * c.calls));
    EXPECT_EQ(record.usage.steps, 4u);
    EXPECT_EQ(run.tokens_used, record.usage.tokens_used);

    // The record lists the calls in their original order, stored ones included. With 1 confirmed
    // out of 3, the calls from index 1 on are the ones without an atom.
    ASSERT_EQ(record.calls.size(), c.calls);
    for (std::size_t i = 0; i < c.calls; ++i) {
      const LlmCallRecord& call = record.calls[i];
      EXPECT_EQ(call.request_hash, llm::request_hash("mock", requests[i]));
      EXPECT_EQ(call.model_id, "mock");
      EXPECT_EQ(call.prompt.text, prompt_.text);
      EXPECT_EQ(call.attempt, 1u);
      ASSERT_TRUE(call.outcome.has_value());
      EXPECT_EQ(call.outcome->usage->input_tokens, 100u);
    }
    // Fetched by region name, because these traces went to the case's own region and not to
    // "agent".
    const std::vector<mem::UnsealedAtom> stored = [&] {
      mem::FetchQuery query;
      query.kind = "llm_trace";
      query.limit = 100;
      auto atoms = memory_->fetch(c.region, query);
      EXPECT_TRUE(atoms) << atoms.error().message();
      return atoms ? std::move(*atoms) : std::vector<mem::UnsealedAtom>{};
    }();
    // Nothing after the failed trace is stored: with fail_at 2, the third call has no atom either.
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(c.fail_at - 1));
    if (!stored.empty()) {
      EXPECT_EQ(stored[0].text, record.calls[0].request_hash);
    }
  }
}

TEST_F(LlmTraceTest, ReadersSkipTracesWithoutResponseAndUseOnlyTheNewestModelId) {
  // An empty graph gives no model id and an empty list, not a failure.
  EXPECT_EQ(ok(graph_->llm_model_id()), std::nullopt);
  EXPECT_TRUE(ok(graph_->load_llm_traces()).empty());

  const auto hit = ok(graph_->record_llm_call("h1", "model-a", mem::test::parse_json("[1]"), 0.5,
                                              nullptr));
  plant("llm_trace", R"({"model_id":"model-b"})", true);  // no "response"
  plant("llm_trace", R"("just text")", true);            // not an object
  const sql::JsonValue prompt = mem::test::parse_json(R"({"free":"form"})");
  // A null response is still a response: this trace is loaded below, while one without the key is
  // skipped.
  ok(graph_->record_llm_call("h2", "model-c", sql::JsonValue::null(), std::nullopt, &prompt));
  const auto traces = ok(graph_->load_llm_traces());
  // Four atoms are stored by now, but only the two written by record_llm_call have a response.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].first, "h1");
  EXPECT_EQ(llm::compact_json(traces[0].second), "[1]");
  EXPECT_EQ(traces[1].first, "h2");
  EXPECT_TRUE(traces[1].second.is_null());
  EXPECT_EQ(ok(graph_->llm_model_id()), std::optional<std::string>("model-c"));

  // A direct caller's values are stored as given; without a prompt there is no "prompt".
  const std::vector<mem::UnsealedAtom> stored = atoms_of_kind("llm_trace");
  // record_llm_call returns the id of the atom it wrote.
  EXPECT_EQ(stored.front().id, static_cast<std::int64_t>(hit));
  EXPECT_EQ(member_text(stored.front().payload, "prompt"), "(absent)");
  EXPECT_EQ(member_text(stored.front().payload, "cost_usd"), "0.5");
  EXPECT_EQ(member_text(stored.back().payload, "prompt"), R"({"free":"form"})");
  EXPECT_EQ(member_text(stored.back().payload, "cost_usd"), "null");

  // The newest trace decides, even when older ones name a model.
  plant("llm_trace", R"({"model_id":7,"response":{}})", true);
  // A model_id that isn't a string gives no answer at all; the reader doesn't fall back to
  // "model-c".
  EXPECT_EQ(ok(graph_->llm_model_id()), std::nullopt);
  const std::uint64_t newest = plant("llm_trace", R"({"model_id":"model-d"})", true);
  // A trace without a response is skipped by load_llm_traces but still decides the model id.
  EXPECT_EQ(ok(graph_->llm_model_id()), std::optional<std::string>("model-d"));
  forget(newest);
  // The trace with the numeric id is the newest again, so the answer is read from the stored atoms
  // each time and not remembered.
  EXPECT_EQ(ok(graph_->llm_model_id()), std::nullopt);
}

TEST_F(LlmTraceTest, AResponseHoldingAZeroByteIsStoredEscapedAndLoadedExactly) {
  // U+0000 in a string and in a key: no JSONB payload holds it.
  const sql::JsonValue exact =
      mem::test::parse_json(R"({"content":"a\u0000b","tool_calls":[{"k\u0000":"\u0000"}]})");
  ok(graph_->record_llm_call("nul", "m", exact, std::nullopt, nullptr));
  // In this JSON the backslash is itself escaped, so the content is the eight characters a,
  // backslash, u, 0, 0, 0, 0, b and holds no zero byte.
  ok(graph_->record_llm_call("plain", "m", mem::test::parse_json(R"({"content":"a\\u0000b"})"), std::nullopt,
                             nullptr));
  const auto traces = ok(graph_->load_llm_traces());
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(llm::compact_json(traces[0].second), llm::compact_json(exact));
  // The length 3 is given because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(traces[0].second.as_object().find("content")->as_string(), std::string("a\0b", 3));
  // The text that only looks like the escape stays text.
  EXPECT_EQ(traces[1].second.as_object().find("content")->as_string(), "a\\u0000b");

  const std::vector<mem::UnsealedAtom> stored = atoms_of_kind("llm_trace");
  // In the escaped copy the zero byte has become a backslash and u0000 as plain text, in keys as
  // well as in values.
  EXPECT_EQ(member_text(stored[0].payload, "response"),
            R"({"content":"a\\u0000b","tool_calls":[{"k\\u0000":"\\u0000"}]})");
  // The exact response is kept as JSON text inside a JSON string, so the expected value is
  // compacted twice.
  EXPECT_EQ(member_text(stored[0].payload, "response_json"),
            llm::compact_json(sql::JsonValue::string(llm::compact_json(exact))));
  // Without a zero byte there is no second copy. Its absence is what tells this trace from the one
  // above, whose escaped content looks the same.
  EXPECT_EQ(member_text(stored[1].payload, "response_json"), "(absent)");
}

// JSON has no way to write NaN or infinity, so such a cost is stored as unknown.
TEST_F(LlmTraceTest, NonFiniteCostIsStoredAsNull) {
  ok(graph_->record_llm_call("h", "m", sql::JsonValue::null(), kNaN, nullptr));
  ok(graph_->record_llm_call("h", "m", sql::JsonValue::null(), -INFINITY, nullptr));
  for (const mem::UnsealedAtom& atom : atoms_of_kind("llm_trace")) {
    EXPECT_EQ(member_text(atom.payload, "cost_usd"), "null");
  }
}

}  // namespace
}  // namespace orvanta::ai::test
