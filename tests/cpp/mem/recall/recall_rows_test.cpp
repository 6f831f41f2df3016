// The plaintext recall candidate row and the typed edge write: decoding
// with the stored-column messages and the row budget, and the one upsert of
// an edge.
#include "mem/atom_fixture.h"
#include "mem/edges/edges.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_rows.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {
namespace {

using sql::Value;

// A well-formed row of eleven values, in the order decode_recall_row reads them by position. The
// tests below start from a fresh copy and spoil at most one column, so a change here shifts the
// expected values and the budget sums in them. The null at index 7 is the absent expiry, and index
// 8 holds the distance.
std::vector<Value> recall_row() {
  return {Value::integer(7),         Value::text("fact"),
          Value::text(R"({"a":1})"), Value::text("remembered"),
          Value::real(0.25),         Value(),
          Value::timestamp(5),       Value(),
          Value::real(0.5),          Value::real(0.0),
          Value::integer(1)};
}

TEST(DecodeRecallRow, decodes_the_eleven_columns) {
  const std::vector<Value> row = recall_row();
  RecallCandidate candidate = decode_recall_row(row).value();
  EXPECT_EQ(candidate.id, 7);
  EXPECT_EQ(candidate.kind, "fact");
  EXPECT_EQ(candidate.text, "remembered");
  EXPECT_FLOAT_EQ(candidate.importance, 0.25f);
  EXPECT_FLOAT_EQ(candidate.confidence, 0.0f);
  EXPECT_EQ(candidate.created_at, 5);
  EXPECT_FALSE(candidate.expires_at.has_value());
  // Comparing whole optionals makes a missing distance fail the check instead of being
  // dereferenced.
  EXPECT_EQ(candidate.distance, std::optional<float>(0.5f));
  EXPECT_TRUE(candidate.immutable);
  std::string payload;
  // The decoded payload is a JSON value, so it is written back to text to be compared with the
  // column's source.
  ASSERT_TRUE(sql::write_json_text(candidate.payload, payload));
  EXPECT_EQ(payload, R"({"a":1})");
}

// Each case changes one column of a good row, so the message can come only from that column. A
// null is refused for the kind but accepted for the distance, and 1e39 is a valid double that
// exceeds the largest f32, about 3.4e38.
TEST(DecodeRecallRow, bad_rows_fail_with_the_stored_column_messages) {
  struct Case {
    std::size_t column;  // 11: drop the last column
    Value value;
    std::string expected;
  };
  const Case cases[] = {
      {11, Value(), "unexpected recall row shape"},
      {8, Value::real(1e39), "stored number is outside the finite f32 range: 1" + std::string(39, '0')},
      {8, Value::text("x"), "stored number has unexpected type: Text(\"x\")"},
      {8, Value(), "ok, no distance"},
      {4, Value::text("x"), "stored number has unexpected type: Text(\"x\")"},
      {0, Value::text("7"), "expected integer, got Text(\"7\")"},
      {1, Value(), "expected text, got Null"},
      {6, Value::text("t"), "stored timestamp has unexpected type: Text(\"t\")"},
      {10, Value::integer(2), "stored boolean must be INTEGER 0 or 1, got Integer(2)"},
  };
  for (const Case& c : cases) {
    std::vector<Value> row = recall_row();
    // Index 11 is one past the last column, so it must not reach the assignment below; it shortens
    // the row to ten values instead.
    if (c.column == 11) {
      row.pop_back();
    } else {
      row[c.column] = c.value;
    }
    auto decoded = decode_recall_row(row);
    // Folds success and failure into one string, keeping a decoded row without a distance apart
    // from one that has it.
    const std::string got =
        decoded ? (decoded->distance ? "ok" : "ok, no distance") : decoded.error().message();
    EXPECT_EQ(got, c.expected) << "column " << c.column;
  }
}

TEST(DecodeRecallRow, each_candidate_is_charged_to_the_row_budget) {
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1 << 20;
  budget->remaining.store(60);
  // The decoder takes no budget argument; it charges the one this scope installs for rows.
  BudgetScope scope(BudgetStack::Rows, budget);
  const std::vector<Value> row = recall_row();
  // The first decode costs 49 of the 60, leaving 11, so an identical second one no longer fits.
  ASSERT_TRUE(decode_recall_row(row));  // kind 4 + text 10 + payload 35
  EXPECT_EQ(budget->remaining.load(), 11u);
  EXPECT_EQ(decode_recall_row(row).error().kind(), MemoryError::Kind::ReadLimitExceeded);
}

// Source, destination and kind together identify an edge: the causes edge between the same atoms
// stays a separate row, while the second depends_on write overwrites the first.
TEST(UpsertEdge, a_second_write_of_the_same_edge_replaces_weight_and_evidence) {
  EngineOnFile engine;
  auto connection = connect(engine.core());
  sql::CancelPoll poll;
  const sql::JsonValue first = sql::json_parse_text(R"({"why": "first"})", poll).value();
  const sql::JsonValue second = sql::json_parse_text(R"({"why": "second"})", poll).value();
  ASSERT_TRUE(upsert_edge(connection, 1, 2, EdgeKind::DependsOn, &first, 0.5f));
  ASSERT_TRUE(upsert_edge(connection, 1, 2, EdgeKind::Causes, nullptr, 1.0f));
  ASSERT_TRUE(upsert_edge(connection, 1, 2, EdgeKind::DependsOn, &second, -2.0f));
  // Sorting by kind puts causes before depends_on, which fixes the order compared below and makes
  // the last row the depends_on edge.
  const std::string edges =
      "SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM memory_edges ORDER "
      "BY kind";
  EXPECT_EQ(rows_of(engine.core(), edges),
            (std::vector<std::string>{
                "Integer(1)|Integer(2)|Text(\"causes\")|Real(1.0)|Null",
                R"(Integer(1)|Integer(2)|Text("depends_on")|Real(-2.0)|Text("{\"why\":\"second\"}"))"}));
  // Null evidence clears what was stored rather than keeping it.
  ASSERT_TRUE(upsert_edge(connection, 1, 2, EdgeKind::DependsOn, nullptr, 3.0f));
  EXPECT_EQ(rows_of(engine.core(), edges).back(),
            "Integer(1)|Integer(2)|Text(\"depends_on\")|Real(3.0)|Null");
}

// These names are written to the kind column, so changing one would stop matching edges already
// stored. A new kind is checked only once it is added to this list.
TEST(EdgeKinds, names_are_the_stored_texts) {
  const std::pair<EdgeKind, const char*> names[] = {
      {EdgeKind::Causes, "causes"},         {EdgeKind::Contradicts, "contradicts"},
      {EdgeKind::Refines, "refines"},       {EdgeKind::Precedes, "precedes"},
      {EdgeKind::Supersedes, "supersedes"}, {EdgeKind::DerivedFrom, "derived_from"},
      {EdgeKind::DependsOn, "depends_on"},  {EdgeKind::SimilarTo, "similar_to"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(edge_kind_name(kind), name);
}

}  // namespace
}  // namespace orvanta::mem::test
