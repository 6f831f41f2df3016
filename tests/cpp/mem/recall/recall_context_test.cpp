// The agent's recall context laid over a recall query, and the payload
// filter setter.
#include "mem/recall/recall_context.h"

#include <gtest/gtest.h>

#include "mem/remember_fixture.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {
namespace {

// An unset filter gives "none", which no JSON text can equal, so the tests can tell a missing
// filter from one holding null or an empty value.
std::string json_of(const std::optional<sql::JsonValue>& value) {
  if (!value) return "none";
  std::string text;
  EXPECT_TRUE(sql::write_json_text(*value, text));
  return text;
}

// A query with every field set to something the default context does not
// hold.
RecallQuery busy_query() {
  RecallQuery query;
  query.text = "what happened";
  query.embedding = std::vector<float>{1.0f, 0.0f};
  query.k = 7;
  query.kinds = {"event"};
  query.payload_filter = parse_json(R"({"run":3})");
  query.as_of_micros = 1234;
  query.graph_expand = GraphExpand{{EdgeKind::Causes}, 2, 50};
  query.include_superseded = true;
  return query;
}

// The default context sets weights and kinds and leaves its other fields unset, so the overlay
// must pass the query's own anchor, expansion and filter through. Exact float comparison works
// because the weights are copied, not computed.
TEST(RecallContext, TheAgentDefaultReplacesWeightsAndKindsOnly) {
  const RecallContext context = RecallContext::agent_default();
  const RecallQuery query = context.overlay(busy_query());
  EXPECT_EQ(query.weights.semantic, 0.45f);
  EXPECT_EQ(query.weights.keyword, 0.2f);
  EXPECT_EQ(query.weights.recency, 0.0f);
  EXPECT_EQ(query.weights.importance, 0.15f);
  EXPECT_EQ(query.kinds, (std::vector<std::string>{"evidence", "fact", "reflection"}));
  EXPECT_EQ(json_of(query.payload_filter), R"({"run":3})");
  EXPECT_EQ(query.as_of_micros, 1234);
  ASSERT_TRUE(query.graph_expand);
  EXPECT_EQ(query.graph_expand->depth, 2u);
  EXPECT_EQ(query.graph_expand->edge_kinds, std::vector<EdgeKind>{EdgeKind::Causes});
  EXPECT_EQ(query.text, "what happened");
  EXPECT_EQ(query.embedding, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(query.k, 7u);
  EXPECT_TRUE(query.include_superseded);
}

// Unset fields and an empty kind list mean "no opinion", so the query's kind "event" stays.
TEST(RecallContext, SetFieldsReplaceTheQuerysAndAnEmptyKindListLeavesItsKinds) {
  RecallContext context;
  context.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
  context.as_of_micros = 99;
  // Set fields replace the query's whole and are not merged: the empty edge list here removes
  // Causes, and in the same way the filter on goal leaves nothing of the one on run.
  context.graph_expand = GraphExpand{{}, 1, 10};
  context.payload_filter = parse_json(R"({"goal":1})");
  const RecallQuery query = context.overlay(busy_query());
  EXPECT_EQ(query.kinds, std::vector<std::string>{"event"});
  EXPECT_EQ(query.weights.semantic, 1.0f);
  EXPECT_EQ(query.weights.recency, 0.0f);
  EXPECT_EQ(query.as_of_micros, 99);
  ASSERT_TRUE(query.graph_expand);
  EXPECT_EQ(query.graph_expand->depth, 1u);
  EXPECT_TRUE(query.graph_expand->edge_kinds.empty());
  EXPECT_EQ(json_of(query.payload_filter), R"({"goal":1})");
  // The context keeps its own values.
  EXPECT_EQ(json_of(context.payload_filter), R"({"goal":1})");
}

// The setter returns the query, so it can be chained on a temporary, and it leaves the other
// fields alone, k among them. It does not judge the value: an empty array is stored as given.
TEST(RecallQuery, SetPayloadFilterReplacesTheFilter) {
  RecallQuery query = busy_query().set_payload_filter(parse_json(R"({"task":"t1"})"));
  EXPECT_EQ(json_of(query.payload_filter), R"({"task":"t1"})");
  EXPECT_EQ(query.k, 7u);
  query = RecallQuery().set_payload_filter(parse_json("[]"));
  EXPECT_EQ(json_of(query.payload_filter), "[]");
}

}  // namespace
}  // namespace orvanta::mem::test
