// The memory tools' frame: the engine error mapping, the id-list checks, the
// atom object with its 32-bit float layout, and the atom resource links.
#include <gtest/gtest.h>

#include <limits>

#include "mcp/json_test_text.h"
#include "mcp/server/memory/atom_output.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edges.h"
#include "mem/memory_error.h"
#include "sql/json/json_number.h"

namespace orvanta::mcp {
namespace {

using mem::MemoryError;
using test::json;
using test::text;
using Kind = McpToolError::Kind;

// Two outcomes are told apart: ToolFailure for errors a caller can respond to, such as a missing
// region, and Internal for storage corruption, bad rows and embedder trouble. The engine's own
// interruption is a ToolFailure, while an interrupted embedding is Internal.
TEST(MemoryToolFrame, EngineErrorsMapToWhatTheClientMayActOn) {
  struct Case {
    // StorageError, EmbedError and the SQL layer's errors convert implicitly to MemoryError, so a
    // row can name the error at its source and still exercise the one mapping function.
    MemoryError error;
    Kind kind;
    std::string message;
  };
  // The last two rows are both built by mem::invalid and differ only in their text, so the mapping
  // has to look at the message: the "unsupported: ..." text becomes a ToolFailure and the edge
  // weight text stays Internal.
  const Case cases[] = {
      {MemoryError::RegionNotFound{"r"}, Kind::ToolFailure,
       "region 'r' not found (call create_region first)"},
      {MemoryError::Cycle{3, 3}, Kind::ToolFailure, "link 3->3 would create a cycle"},
      {MemoryError::AtomNotLive{4, "r"}, Kind::ToolFailure, "atom 4 is not live in region 'r'"},
      {MemoryError::AtomNotMutable{4, "r"}, Kind::ToolFailure,
       "atom 4 is not live and mutable in region 'r'"},
      {MemoryError::IdempotencyConflict{9}, Kind::ToolFailure,
       "idempotency key is already bound to atom 9 with a different request"},
      {MemoryError::ReadLimitExceeded{10, 5, 3}, Kind::ToolFailure,
       "memory read limit exceeded: item is 10 bytes, per-item limit is 5 bytes, 3 bytes remain"},
      {MemoryError::WorkLimitExceeded{"graph expansion", 100000}, Kind::ToolFailure,
       "graph expansion exceeds the work limit of 100000"},
      {mem::interrupted_error(),
          Kind::ToolFailure, StorageError(StorageError::Interrupted{}).message()},
      {StorageError(StorageError::RegionInUse{7}), Kind::ToolFailure,
       StorageError(StorageError::RegionInUse{7}).message()},
      {StorageError(StorageError::AtomInUse{8}), Kind::ToolFailure,
       StorageError(StorageError::AtomInUse{8}).message()},
      {StorageError(StorageError::DatabaseCorrupted{}), Kind::Internal,
       StorageError(StorageError::DatabaseCorrupted{}).message()},
      {sql::invalid_value("bad row"),
                          Kind::Internal, MemoryError(sql::invalid_value("bad row")).message()},
      {mem::EmbedError::backend("model down"),
                                Kind::Internal, "embedding backend error: model down"},
      {mem::EmbedError::interrupted(), Kind::Internal, "embedding operation interrupted"},
      {mem::invalid("edge weight must be finite"), Kind::Internal, "edge weight must be finite"},
      {mem::invalid("unsupported: recall over encrypted regions"), Kind::ToolFailure,
       "unsupported: recall over encrypted regions"},
  };
  for (const Case& c : cases) {
    const McpToolError mapped = memory_error_to_tool_error(c.error);
    EXPECT_EQ(mapped.kind, c.kind) << c.message;
    EXPECT_EQ(mapped.message, c.message);
    // The mapping must pass the engine's text on unchanged, for Internal errors too. Comparing
    // with c.error.message() as well as the literal catches a change in either place.
    EXPECT_EQ(mapped.message, c.error.message());
  }
}

TEST(MemoryToolFrame, AtomIdChecksRunCountThenPositivityThenRepeats) {
  // This list breaks all three rules at once: 1001 entries, a zero in the middle and repeated
  // ones. The error it gets therefore shows that the count is checked first.
  std::vector<std::int64_t> many(1001, 1);
  many[500] = 0;
  // In {2, 2, -1} the repeat comes before the negative id, yet positivity is reported, so the
  // whole list is checked for positive values before any repeat counts. The accepted
  // 9007199254740991 is 2^53 - 1, the same maximum that id_schema() publishes.
  const std::pair<std::vector<std::int64_t>, const char*> cases[] = {
      {{}, "ids must not be empty"},
      {many, "ids must contain at most 1000 entries"},
      {{3, 0}, "atom ids must be positive integers"},
      {{2, 2, -1}, "atom ids must be positive integers"},
      {{2, 2}, "atom ids must not contain duplicates"},
      {{1, 9007199254740991}, ""},
  };
  for (const auto& [ids, message] : cases) {
    const auto checked = validate_atom_ids(ids);
    EXPECT_EQ(checked ? "" : checked.error().message, message);
    // error() may be read only on a failed result, so accepted lists skip the kind check.
    if (!checked) {
      EXPECT_EQ(checked.error().kind, Kind::InvalidArguments);
    }
  }
  // Exactly 1000 entries pass the count check and fail only on the repeats, which makes the limit
  // inclusive.
  EXPECT_EQ(validate_atom_ids(std::vector<std::int64_t>(1000, 1)).error().message,
            "atom ids must not contain duplicates");
}

TEST(MemoryToolFrame, Float32NumbersTakeTheShortestRoundTripLayout) {
  // The digits must come from the 32-bit value: 0.1F widened to double would print as
  // 0.10000000149011612. Whole numbers keep a ".0", negative zero keeps its sign, and 1e16 already
  // uses an exponent. JSON has no NaN or infinity, so these become null.
  const std::pair<float, const char*> cases[] = {
      {1.0F, "1.0"},
      {0.1F, "0.1"},
      {100000.0F, "100000.0"},
      {3.4028235e38F, "3.4028235e+38"},
      {1e16F, "1e+16"},
      {1e-7F, "1e-7"},
      {-0.0F, "-0.0"},
      {-7.5F, "-7.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [x, out] : cases) EXPECT_EQ(text(sql::json_number_f32(x)), out) << out;
}

TEST(MemoryToolFrame, AtomObjectHasTwelveMembersInKeyOrder) {
  mem::UnsealedAtom atom;
  atom.id = 7;
  atom.kind = "fact";
  atom.text = "alpha";
  // The members are given as n, then b, and come out as b, then n, because keys are sorted at the
  // nested level too. The number has more digits than a double can hold, so it survives only if
  // its text is carried through.
  atom.payload = json(R"({"n":1.50000000000000000001,"b":null})");
  atom.importance = 1;
  atom.confidence = 0.1F;
  atom.created_at = -5;
  // Unset optional fields are written as null rather than left out, so a reader finds the same
  // twelve keys for every atom. The whole-number importance 1 still prints as 1.0, and a negative
  // created_at passes through.
  EXPECT_EQ(text(atom_to_json(atom)),
            R"({"confidence":0.1,"created_at":-5,"distance":null,"expires_at":null,)"
            R"("graph_depth":null,"id":7,"immutable":false,"importance":1.0,"kind":"fact",)"
            R"("payload":{"b":null,"n":1.50000000000000000001},"relevance":null,"text":"alpha"})");
  // The same atom is reused with the optional fields filled. NaN importance and infinite distance
  // both turn into null, so in the output an infinite distance looks the same as an unset one.
  atom.importance = std::numeric_limits<float>::quiet_NaN();
  atom.relevance = 0.25F;
  atom.distance = std::numeric_limits<float>::infinity();
  atom.graph_depth = 2;
  atom.expires_at = 99;
  atom.immutable = true;
  atom.payload = sql::JsonValue::null();
  EXPECT_EQ(text(atom_to_json(atom)),
            R"({"confidence":0.1,"created_at":-5,"distance":null,"expires_at":99,)"
            R"("graph_depth":2,"id":7,"immutable":true,"importance":null,"kind":"fact",)"
            R"("payload":null,"relevance":0.25,"text":"alpha"})");
}

TEST(MemoryToolFrame, EdgeAndCursorObjects) {
  // The first two values are src 3 and dst 1; the output lists dst first only because keys are
  // sorted.
  mem::Edge edge{3, 1, mem::EdgeKind::DerivedFrom, 1.0F, std::nullopt};
  EXPECT_EQ(text(edge_to_json(edge)),
            R"({"dst":1,"evidence":null,"kind":"derived_from","src":3,"weight":1.0})");
  // Evidence may be any JSON value. Array order is kept, the object inside is sorted, and 2.50
  // keeps its trailing zero.
  edge.evidence = json(R"(["a",{"z":1,"b":2.50}])");
  edge.weight = std::numeric_limits<float>::infinity();
  EXPECT_EQ(text(edge_to_json(edge)),
            R"({"dst":1,"evidence":["a",{"b":2.50,"z":1}],"kind":"derived_from","src":3,"weight":null})");
  // A cursor holds only the source, destination and kind of an edge, without weight or evidence.
  EXPECT_EQ(text(edge_cursor_to_json({5, 6, mem::EdgeKind::SimilarTo})),
            R"({"dst":6,"kind":"similar_to","src":5})");
}

TEST(MemoryToolFrame, ResourceLinksOnlyForObjectsWithAnIntegerId) {
  // Only the first and last elements yield links. The bare 3 is no object, {} has no id, 8.0 is
  // written as a float and "9" is a string. The id -2 still gets a link, so the positivity rule of
  // validate_atom_ids is not applied here.
  const sql::JsonValue values = json(R"([{"id":7,"kind":"x"},3,{},{"id":8.0},{"id":"9"},{"id":-2}])");
  const auto links = atom_resource_links(values.as_array());
  // This must be an ASSERT, since the lines after it index into links.
  ASSERT_EQ(links.size(), 2U);
  EXPECT_EQ(links[0].uri, "memory://atom/7");
  EXPECT_EQ(links[0].name, "atom 7");
  EXPECT_EQ(links[0].description, std::nullopt);
  EXPECT_EQ(links[0].mime_type, "application/json");
  EXPECT_EQ(links[1].uri, "memory://atom/-2");
  EXPECT_TRUE(atom_resource_links({}).empty());
}

TEST(MemoryToolFrame, SchemaFragments) {
  EXPECT_EQ(text(id_schema()), R"({"maximum":9007199254740991,"minimum":1,"type":"integer"})");
  EXPECT_EQ(text(nullable_schema(f32_schema())),
            R"({"anyOf":[{"maximum":3.4028235e+38,"minimum":-3.4028235e+38,"type":"number"},)"
            R"({"type":"null"}]})");
  // The kinds come in a fixed order that is not alphabetical, so a reordering fails here.
  EXPECT_EQ(text(edge_kind_names()),
            R"(["causes","contradicts","refines","precedes","supersedes","derived_from",)"
            R"("depends_on","similar_to"])");
  // Order and repeats are kept; refusing repeats is left to validate_atom_ids.
  EXPECT_EQ(text(ids_to_json(std::vector<std::int64_t>{3, 1, 3})), "[3,1,3]");
  // Properties are sorted as object keys, while "required" is an array and keeps the order in
  // which it was built.
  EXPECT_EQ(text(attestation_object_schema()),
            R"({"additionalProperties":false,"properties":{"aadBound":{"type":"boolean"},)"
            R"("atomId":{"maximum":9007199254740991,"minimum":1,"type":"integer"},)"
            R"("keyGen":{"type":["integer","null"]},"keySlot":{"type":["integer","null"]},)"
            R"("verdict":{"enum":["authentic","tampered","key_erased","missing","plaintext_unattested"],)"
            R"("type":"string"}},"required":["atomId","verdict","aadBound","keySlot","keyGen"],)"
            R"("type":"object"})");
  // Only fragments of this schema are pinned. The required list names all twelve members,
  // including those that may be null.
  const std::string atom_schema = text(atom_object_schema());
  EXPECT_NE(atom_schema.find(R"("required":["id","kind","text","importance","confidence",)"
                             R"("relevance","distance","graph_depth","created_at","expires_at",)"
                             R"("immutable","payload"])"),
            std::string::npos);
  // The searched text stops inside the description, so only its beginning is fixed. The anyOf
  // shows that relevance is nullable.
  EXPECT_NE(atom_schema.find(R"("relevance":{"anyOf":[{"description":"fused ranking relevance;)"),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta::mcp
