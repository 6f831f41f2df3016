// The runtime's errors: the graph errors' texts, budget stops, and lower
// errors passing through both wrapping layers unchanged.
#include "ai/agent/agent_error.h"

#include <gtest/gtest.h>

namespace orvanta::ai {
namespace {

// The sixteen rows follow the numbering of Kind: the row at index 14 is CandidateNotFound and the
// row at index 15 is InvalidScore, the two values pinned at the end. Adding a kind in the middle
// would shift both numbers and fail here even when every text still matches.
TEST(GraphError, VariantsKeepTheirOrderAndTexts) {
  using G = GraphError;
  struct Case {
    GraphError error;
    G::Kind kind;
    const char* message;
  };
  // The Memory row expects the wrapped error's own sentence with no prefix. The goal id
  // 18446744073709551615 is the largest 64-bit value, so an id that passed through a signed type
  // would print as -1 and fail.
  const Case cases[] = {
      {mem::MemoryError(mem::MemoryError::RegionNotFound{"agent"}), G::Kind::Memory,
       "region 'agent' not found (call create_region first)"},
      {G::MalformedPayload{"audit", "missing \"hash\""}, G::Kind::MalformedPayload,
       "malformed audit payload: missing \"hash\""},
      {G::TaskNotFound{42}, G::Kind::TaskNotFound, "task 42 not found"},
      {G::TooManyAtoms{"llm_trace", 1000000}, G::Kind::TooManyAtoms,
       "belief graph exceeds 1000000 llm_trace atoms"},
      {G::SelfModelExists{}, G::Kind::SelfModelExists,
       "a self-model already exists; it is write-once (use supersede_self_model)"},
      {G::NoSelfModel{}, G::Kind::NoSelfModel,
       "no self-model exists to supersede; call set_self_model first"},
      {G::SelfModelNotFound{7}, G::Kind::SelfModelNotFound, "self-model 7 not found"},
      {G::GoalNotFound{18446744073709551615u}, G::Kind::GoalNotFound,
       "goal 18446744073709551615 not found"},
      {G::GoalMutable{3}, G::Kind::GoalMutable,
       "goal 3 is mutable; co-instantiation anchors must be immutable"},
      {G::SelfModelMutable{4}, G::Kind::SelfModelMutable,
       "self-model 4 is mutable; co-instantiation anchors must be immutable"},
      {G::SelfModelChainCorrupt{}, G::Kind::SelfModelChainCorrupt,
       "self-model version chain is not single-headed (corruption)"},
      {G::SelfModelSuperseded{5}, G::Kind::SelfModelSuperseded,
       "self-model 5 is already superseded; cannot branch"},
      {G::EvictionRefused{}, G::Kind::EvictionRefused,
       "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)"},
      {G::NoTraces{}, G::Kind::NoTraces, "no llm_trace atoms recorded to replay"},
      {G::CandidateNotFound{9}, G::Kind::CandidateNotFound, "candidate atom 9 not found"},
      {G::InvalidScore{}, G::Kind::InvalidScore, "candidate score must be finite"},
  };
  // The expected message doubles as the label of the kind check, since the rows have no names of
  // their own.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
  EXPECT_EQ(static_cast<int>(G::Kind::CandidateNotFound), 14);
  EXPECT_EQ(static_cast<int>(G::Kind::InvalidScore), 15);
}

TEST(BudgetStop, Texts) {
  const char* caps[] = {"Steps", "Tokens", "Wall", "Cost", "Proposals", "CheckerCalls"};
  // Codes 0 to 5 are cast straight to BudgetCap, so the enumerators must keep the order of `caps`:
  // code 2 has to print as Wall. These CamelCase names belong to the error text; a run report
  // names the same caps in snake case, such as checker_calls.
  for (int code = 0; code < 6; ++code) {
    const AgentRuntimeError error = BudgetStop(BudgetStop::Exceeded{static_cast<BudgetCap>(code)});
    EXPECT_EQ(error.kind(), AgentRuntimeError::Kind::Budget);
    EXPECT_EQ(error.message(), std::string("budget exceeded: ") + caps[code]);
  }
  // The flag of Unavailable picks the missing figure: false means tokens, true means cost.
  EXPECT_EQ(BudgetStop(BudgetStop::Unavailable{false}).message(),
            "token usage is unavailable; the token budget cannot be checked");
  EXPECT_EQ(BudgetStop(BudgetStop::Unavailable{true}).message(),
            "cost is unavailable; the cost budget cannot be checked");
  EXPECT_EQ(BudgetStop(BudgetStop::InvalidCostLimit{}).message(),
            "max_cost_usd must be finite and nonnegative");
}

// Each layer adds a kind but no text, so a caller can print the outermost error and still get the
// sentence written at the bottom.
TEST(AgentRuntimeError, LowerErrorsPrintUnchangedThroughEveryLayer) {
  // A memory error inside a graph error inside a runtime error.
  const mem::MemoryError memory = mem::MemoryError::AtomNotLive{12, "agent"};
  // The graph error converts implicitly to a runtime error, and the target kind follows from the
  // source type alone; the model client error below takes the same route to Kind::Llm.
  const AgentRuntimeError from_graph = GraphError(memory);
  EXPECT_EQ(from_graph.kind(), AgentRuntimeError::Kind::Graph);
  EXPECT_EQ(from_graph.message(), memory.message());
  EXPECT_EQ(from_graph.message(), "atom 12 is not live in region 'agent'");
  // get_if gives a null pointer for another kind, so this must stop the test before the next line
  // dereferences the result.
  ASSERT_NE(from_graph.get_if<AgentRuntimeError::Graph>(), nullptr);
  EXPECT_TRUE(from_graph.get_if<AgentRuntimeError::Graph>()->error.is<GraphError::Memory>());

  // Status and body reach the text, while the third argument, 30, does not appear in it.
  const AgentRuntimeError from_llm = llm::LlmClientError::http(429, "slow down", 30);
  EXPECT_EQ(from_llm.kind(), AgentRuntimeError::Kind::Llm);
  EXPECT_EQ(from_llm.message(), "llm http 429: slow down");

  EXPECT_EQ(AgentRuntimeError::agent("goal vanished").message(), "agent: goal vanished");
}

TEST(AgentRuntimeError, TracePersistCountsConfirmedAndRetainedCalls) {
  llm::CompletionRequest request;
  request.messages = {llm::ChatMessage::user("hi")};
  // The recorded outcome is itself a failure: a call that ended in a transport error is kept in
  // the record like one that got a response.
  LlmCallRecord call{request, std::unexpected(llm::LlmClientError::transport("reset")), std::string(64, 'a'),
                     "mock", llm::ClientIdentity{"in-process", "", ""},
                     PromptLibrary().resolve(PromptId::Execute), 1};
  // Two calls are in the list and the last field is 0, which gives "0 confirmed; 2 retained" in
  // the message. The graph error that stopped the writing is absent from that text and has to be
  // read from the record.
  TracePersistRecord record{RunUsage{std::nullopt, std::nullopt, 2, 1, 0, 0},
                            {call, call},
                            GraphError(mem::MemoryError::RegionNotFound{"agent"}),
                            0};
  // The record is moved into the error, so everything checked below must be read back through
  // `persist` and not through the local variable.
  const AgentRuntimeError error(std::move(record));
  EXPECT_EQ(error.kind(), AgentRuntimeError::Kind::TracePersist);
  EXPECT_EQ(error.message(), "failed to persist LLM traces (0 confirmed; 2 retained)");
  const auto* persist = error.get_if<AgentRuntimeError::TracePersist>();
  ASSERT_NE(persist, nullptr);
  EXPECT_EQ(persist->record->error.message(), "region 'agent' not found (call create_region first)");
  EXPECT_EQ(persist->record->usage.elapsed_secs, 2u);
}

}  // namespace
}  // namespace orvanta::ai
