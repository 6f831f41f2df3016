// The memory tools over a real engine, through handle_request as the worker
// calls it: the catalogue, mem_remember's atom members and sources, mem_get's
// rows and links, and the argument refusals of mem_update, mem_link and
// mem_unlink.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/fault_point.h"
#include "counting_allocator.h"
#include "mcp/protocol/response_frame.h"
#include "mcp/server/mcp_server_fixture.h"
#include "mcp/server/memory/memory_tools.h"
#include "mcp/server/tool/tool_registry.h"
#include "mem/atoms/atom_rows.h"
#include "mem/engine_fixture.h"
#include "mem/mock_models.h"
#include "sql/json/json_text.h"

namespace orvanta::mcp {
namespace {

using sql::JsonValue;
using test::json;
using test::text;

// The scratch directory outlives the server, whose database file it holds.
struct ScratchDirFirst {
  orvanta::testing::ScratchDir dir_;
};

// Every case runs on a plaintext region and on an encrypted one (a database
// file with region keys).
class MemoryTools : ScratchDirFirst,
                    public test::McpServerTest,
                    public ::testing::WithParamInterface<bool> {
 protected:
  MemoryTools() {
    const auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine);
    if (GetParam()) {
      auto core = mem::test::region_keys_db(dir_.file("mcp.db"), true);
      server_ = McpServer(mem::test::open_memory(core));
      auto region = server_.memory().create_encrypted_region("default", embedder);
      EXPECT_TRUE(region) << region.error().message();
    } else {
      auto region = server_.memory().create_region("default", embedder);
      EXPECT_TRUE(region) << region.error().message();
    }
  }

  // The tools/call result of one call.
  JsonValue call(std::string_view tool, std::string_view arguments,
                 std::uint64_t frame_limit = test::kFrameLimit) {
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                                std::string(tool) + R"(","arguments":)" + std::string(arguments) +
                                "}}";
    std::optional<JsonValue> response = handle(queued(request), frame_limit);
    EXPECT_TRUE(response);
    const JsonValue* result = response ? response->as_object().find("result") : nullptr;
    EXPECT_NE(result, nullptr) << (response ? text(*response) : "(none)");
    return result != nullptr ? *result : JsonValue::null();
  }

  // The structured content of a successful call, or "error: " and its text.
  std::string outcome(std::string_view tool, std::string_view arguments,
                      std::uint64_t frame_limit = test::kFrameLimit) {
    const JsonValue result = call(tool, arguments, frame_limit);
    if (result.kind() != JsonValue::Kind::Object) return "(no result)";
    const auto& members = result.as_object();
    const JsonValue& first = members.find("content")->as_array().front();
    if (members.find("isError")->as_bool())
      return "error: " + first.as_object().find("text")->as_string();
    const JsonValue* structured = members.find("structuredContent");
    // The text item is the structured content's compact JSON.
    EXPECT_EQ(first.as_object().find("text")->as_string(), text(*structured));
    return text(*structured);
  }

  std::int64_t remember(std::string_view arguments) {
    const JsonValue result = call("mem_remember", arguments);
    const JsonValue& output = *result.as_object().find("structuredContent");
    return std::stoll(output.as_object().find("id")->number_text());
  }
};

TEST_P(MemoryTools, TheCatalogueListsTheToolsWithTheirHints) {
  const std::string listed = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_NE(listed.find(R"("annotations":{"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},)"
                        R"("description":"Fetch specific atoms by id)"),
            std::string::npos);
  EXPECT_NE(listed.find(R"("annotations":{"destructiveHint":false,"idempotentHint":false,)"
                        R"("openWorldHint":false,"readOnlyHint":false},"description":"Store a memory)"),
            std::string::npos);
}

TEST_P(MemoryTools, RememberStoresWhatGetReadsBackInRequestOrder) {
  EXPECT_EQ(outcome("mem_remember", R"({"text":"alpha"})"),
            R"({"id":1,"inserted":true,"status":"stored"})");
  EXPECT_EQ(outcome("mem_remember", R"({"text":"alpha"})"),
            R"({"id":2,"inserted":true,"status":"stored"})");
  EXPECT_EQ(outcome("mem_remember",
                    R"({"text":" beta ","kind":"note","payload":{"k":[1,2]},"importance":-7.5,)"
                    R"("confidence":5e-1,"created_at":1e3,"expires_at":null,"immutable":true,)"
                    R"("sources":[2,1],"evidence":{"e":1}})"),
            R"({"id":3,"inserted":true,"status":"stored"})");

  const JsonValue result = call("mem_get", R"({"ids":[9,3,1]})");
  const JsonValue& rows = *result.as_object().find("structuredContent");
  const std::string expected =
            R"({"results":[{"atom":null,"found":false,"requested_id":9},)"
            R"({"atom":{"confidence":0.5,"created_at":1000,"distance":null,"expires_at":null,)"
            R"("graph_depth":null,"id":3,"immutable":true,"importance":-7.5,"kind":"note",)"
            R"("payload":{"k":[1,2]},"relevance":null,"text":" beta "},"found":true,"requested_id":3},)"
            R"({"atom":{"confidence":1.0,"created_at":)";
  EXPECT_EQ(text(rows).substr(0, expected.size()), expected);
  // One resource link per found atom, after the text item.
  const JsonValue::Array& content = result.as_object().find("content")->as_array();
  ASSERT_EQ(content.size(), 3U);
  EXPECT_EQ(text(content[1]),
            R"({"mimeType":"application/json","name":"atom 3","type":"resource_link","uri":"memory://atom/3"})");
  EXPECT_EQ(text(content[2]),
            R"({"mimeType":"application/json","name":"atom 1","type":"resource_link","uri":"memory://atom/1"})");
  EXPECT_EQ(call("mem_get", R"({"ids":[50]})").as_object().find("content")->as_array().size(), 1U);
}

TEST_P(MemoryTools, RememberRefusals) {
  remember(R"({"text":"seed"})");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":"  \n"})", "text must not be empty"},
      {R"({"text":"t","kind":""})", "kind must not be empty"},
      {R"({"kind":"fact"})", "missing field `text`"},
      {R"({"text":"t","confidence":1.5})", "confidence must be finite and between 0 and 1"},
      {R"({"text":"t","importance":1e39})", "importance must be finite"},
      {R"({"text":"t","expires_at":-1})", "expires_at must be non-negative"},
      {R"({"text":"t","created_at":1.5})", "expected an integer or null"},
      {R"({"text":"t","created_at":9007199254740992})", "expected an integer or null"},
      {R"({"text":"t","created_at":"5"})", R"(invalid type: string "5", expected a JSON number)"},
      {R"({"text":"t","immutable":null})", "invalid type: null, expected a boolean"},
      {R"({"text":"t","embedding":[1]})", "unknown field `embedding`"},
      {R"({"text":"t","idempotency_key":"  "})", "idempotency_key must not be empty"},
      {R"({"text":"","idempotency_key":"  "})", "idempotency_key must not be empty"},
      {R"({"text":"t","evidence":{"e":1}})", "evidence requires at least one source atom"},
      {R"({"text":"t","sources":[],"evidence":[1]})", "evidence requires at least one source atom"},
      {R"({"text":"t","sources":null})", "invalid type: null, expected a sequence"},
      {R"({"text":"","sources":[4,4],"idempotency_key":" "})",
          "atom ids must not contain duplicates"},
      {R"({"text":"t","sources":[0]})", "atom ids must be positive integers"},
      {R"({"text":"t","sources":[1,77]})", "atom 77 is not live in region 'default'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outcome("mem_remember", in),
       "error: " + std::string(out)) << in;
  // None of them stored anything; evidence null without sources is no evidence.
  EXPECT_EQ(outcome("mem_remember", R"({"text":"t","evidence":null,"created_at":-1})"),
            R"({"id":2,"inserted":true,"status":"stored"})");
}

TEST_P(MemoryTools, IdempotencyKeysBindOneRequestPerKindAndKey) {
  remember(R"({"text":"s1"})");
  remember(R"({"text":"s2"})");
  const std::string first = R"({"text":"alpha","idempotency_key":"k","sources":[2,1],"evidence":{"e":1}})";
  EXPECT_EQ(outcome("mem_remember", first), R"({"id":3,"inserted":true,"status":"stored"})");
  EXPECT_EQ(outcome("mem_remember", first), R"({"id":3,"inserted":false,"status":"stored"})");
  EXPECT_EQ(outcome("mem_remember",
                    R"({"text":"alpha","idempotency_key":"k","sources":[1,2],"evidence":{"e":1}})"),
            R"({"id":3,"inserted":false,"status":"stored"})");
  const char* changed[] = {
      R"({"text":"beta","idempotency_key":"k","sources":[2,1],"evidence":{"e":1}})",
      R"({"text":"alpha","idempotency_key":"k","sources":[2],"evidence":{"e":1}})",
      R"({"text":"alpha","idempotency_key":"k","sources":[2,1],"evidence":{"e":2}})",
      R"({"text":"alpha","idempotency_key":"k","sources":[2,1],"evidence":{"e":1},"immutable":true})",
      R"({"text":"alpha","idempotency_key":"k","sources":[2,1],"evidence":{"e":1},"payload":1})",
      R"({"text":"alpha","idempotency_key":"k","sources":[2,1],"evidence":{"e":1},"importance":0.5})",
  };
  for (const char* in : changed)
    EXPECT_EQ(outcome("mem_remember", in),
              "error: idempotency key is already bound to atom 3 with a different request")
        << in;
  // Nothing was stored by the refusals; another kind is another binding.
  EXPECT_EQ(outcome("mem_get", R"({"ids":[4]})"),
            R"({"results":[{"atom":null,"found":false,"requested_id":4}]})");
  EXPECT_EQ(outcome("mem_remember", R"({"text":"alpha","kind":"note","idempotency_key":"k"})"),
            R"({"id":4,"inserted":true,"status":"stored"})");
}

TEST_P(MemoryTools, UpdateReplacesThePayloadOfMutableAtomsOnly) {
  remember(R"({"text":"one","payload":{"a":1}})");
  remember(R"({"text":"two","immutable":true})");
  EXPECT_EQ(outcome("mem_update", R"({"id":1,"payload":{"a":1}})"), R"({"changed":false,"id":1})");
  EXPECT_EQ(outcome("mem_update", R"({"id":1.0,"payload":null})"), R"({"changed":true,"id":1})");
  EXPECT_NE(outcome("mem_get", R"({"ids":[1]})").find(R"("payload":null)"), std::string::npos);
  EXPECT_EQ(outcome("mem_update", R"({"id":2,"payload":[]})"),
            "error: atom 2 is not live and mutable in region 'default'");
  EXPECT_EQ(outcome("mem_update", R"({"id":9,"payload":[]})"),
            "error: atom 9 is not live and mutable in region 'default'");
}

TEST_P(MemoryTools, UnlinkRemovesOneExactEdge) {
  remember(R"({"text":"one"})");
  remember(R"({"text":"two","sources":[1]})");
  EXPECT_EQ(outcome("mem_unlink", R"({"src":2,"dst":1,"kind":"causes"})"), R"({"removed":false})");
  EXPECT_EQ(outcome("mem_unlink", R"({"src":2,"dst":1,"kind":"derived_from"})"),
            R"({"removed":true})");
  EXPECT_EQ(outcome("mem_unlink", R"({"src":2,"dst":1,"kind":"derived_from"})"),
            R"({"removed":false})");
  EXPECT_EQ(outcome("mem_unlink", R"({"src":2,"dst":77,"kind":"derived_from"})"),
            "error: atom 77 is not live in region 'default'");
}

// An atom larger than half the frame limit is stored (its request fits a
// frame) but never handed back; the refusal is the read-limit text.
// An atom above the per-item read limit is refused before anything is
// stored; one stored earlier without a limit (as from Python) is never
// returned, yet reads that return no atom text pass it and a plain forget
// removes it.
TEST_P(MemoryTools, AtomsAboveTheItemLimitAreRefusedAndEarlierOnesStayManageable) {
  const std::string big(6 * 1024 * 1024, 'x');
  const std::string limit = "bytes, per-item limit is 5242880 bytes, ";
  for (const std::string& refused :
       {outcome("mem_remember", R"({"text":")" + big + R"("})"),
        outcome("mem_remember", R"({"text":"t","payload":{"p":")" + big + R"("}})"),
        outcome("mem_remember_batch", R"({"atoms":[{"text":"a","idempotency_key":"a"},)"
                                      R"({"text":")" + big + R"(","idempotency_key":"b"}]})")}) {
    EXPECT_EQ(refused.rfind("error: atom not stored: its kind, text and payload come to ", 0), 0U)
        << refused.substr(0, 200);
    EXPECT_NE(refused.find("bytes, above the 5242880 bytes one atom may hold"), std::string::npos)
        << refused.substr(0, 200);
  }
  EXPECT_EQ(outcome("mem_summarize", "{}"), R"({"kinds":[],"next_after_kind":null,"total":0})");

  mem::AtomInput input;
  input.kind = "fact";
  input.text = big;
  auto stored = server_.memory().remember("default", input);
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string small = outcome("mem_remember", R"({"text":"small","expires_at":1})");
  const std::string refused = outcome("mem_get", fmt::format(R"({{"ids":[{}]}})", *stored));
  EXPECT_EQ(refused.rfind("error: memory read limit exceeded: item is ", 0), 0U) << refused.substr(0, 200);
  EXPECT_NE(refused.find(limit), std::string::npos);
  EXPECT_EQ(refused.find("xxxx"), std::string::npos);
  EXPECT_NE(outcome("mem_summarize", "{}").find(R"("count":1,)"), std::string::npos);
  EXPECT_EQ(outcome("mem_evict", R"({"policy":"expired"})"), R"({"removed":1})") << small;
  EXPECT_EQ(outcome("mem_evict", R"({"policy":"low_importance","importance_threshold":-1,)"
                                 R"("confidence_threshold":0})"),
            R"({"removed":0})");
  EXPECT_EQ(outcome("mem_evict", R"({"policy":"predicate_match","predicate":{"p":1}})"), R"({"removed":0})");
  const std::string forgotten = outcome("mem_forget", fmt::format(R"({{"ids":[{}]}})", *stored));
  EXPECT_NE(forgotten.find(R"("rowsDeleted":1)"), std::string::npos) << forgotten;
  EXPECT_EQ(outcome("mem_summarize", "{}"), R"({"kinds":[],"next_after_kind":null,"total":0})");
}

// Every write road refuses, before anything is stored and with a message
// about the write, an item that the reads under the same frame limit could
// not return; an item of exactly the per-item limit (2048 bytes under a
// 4096-byte frame) is stored and read back under that limit by the read that
// carries an atom once, its resource (a tool answer carries it twice).
// Evidence, which edge answers carry twice, has a test of its own below.
TEST_P(MemoryTools, WritesRefuseBeforeStoringWhatNoReadCouldReturn) {
  constexpr std::uint64_t kFrame = 4096;
  const std::int64_t first = remember(R"({"text":"first"})");
  const std::int64_t wide = remember(R"({"text":")" + std::string(900, 'w') + R"("})");
  // Read charges: kind "fact" 4, the text's bytes, a payload {"p":"..."}
  // 34 plus the string's bytes.
  const auto pad = [](std::size_t n) { return std::string(n, 'x'); };
  const std::string atom_refusal =
      "error: atom not stored: its kind, text and payload come to 2049 bytes, above the 2048 "
      "bytes one atom may hold";
  struct Case {
    const char* tool;
    std::function<std::string(std::size_t excess, int round)> arguments;
    const std::string& refusal;
    // The atom that was stored, which its resource reads back.
    std::function<std::int64_t(const std::string& stored)> stored_id;
  };
  const auto new_atom = [](const std::string& stored) {
    return std::stoll(stored.substr(stored.find(R"("id":)") + 5));
  };
  const auto updated = [](std::int64_t id) { return [id](const std::string&) { return id; }; };
  const Case cases[] = {
      {"mem_remember",
       [&](std::size_t e, int) { return R"({"text":"t","payload":{"p":")" + pad(2009 + e) + R"("}})"; },
       atom_refusal, new_atom},
      {"mem_remember",
       [&](std::size_t e, int) { return R"({"text":")" + pad(2028 + e) + R"(","payload":{}})"; },
       atom_refusal, new_atom},
      {"mem_remember_batch",
       [&](std::size_t e, int round) {
         return fmt::format(R"({{"atoms":[{{"text":"t","payload":{{"p":"{}"}},)"
                            R"("idempotency_key":"k{}"}}]}})",
                            pad(2009 + e), round);
       },
       atom_refusal, new_atom},
      {"mem_update",
       [&](std::size_t e, int) {
         return fmt::format(R"({{"id":{},"payload":{{"p":"{}"}}}})", first, pad(2005 + e));
       },
       atom_refusal, updated(first)},
      {"mem_update",
       [&](std::size_t e, int) {
         return fmt::format(R"({{"id":{},"payload":{{"p":"{}"}}}})", wide, pad(1110 + e));
       },
       atom_refusal, updated(wide)},
  };
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    SCOPED_TRACE(fmt::format("{} case {}", c.tool, round));
    const std::string atoms = outcome("mem_fetch", "{}");
    const std::string edges = outcome("mem_edges", "{}");
    EXPECT_EQ(outcome(c.tool, c.arguments(1, round), kFrame), c.refusal);
    EXPECT_EQ(outcome("mem_fetch", "{}"), atoms);
    EXPECT_EQ(outcome("mem_edges", "{}"), edges);

    const std::string stored = outcome(c.tool, c.arguments(0, round), kFrame);
    ASSERT_EQ(stored.rfind("error", 0), std::string::npos) << stored;
    const std::optional<JsonValue> read = handle(
        queued(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"resources/read",)"
                           R"("params":{{"uri":"memory://atom/{}"}}}})",
                           c.stored_id(stored))),
        kFrame);
    ASSERT_TRUE(read);
    const std::string answer = text(*read);
    EXPECT_NE(answer.find(R"("contents":)"), std::string::npos) << answer.substr(0, 200);
    EXPECT_LE(answer.size() + 1, kFrame);
    EXPECT_NE(answer.find(pad(1110)), std::string::npos) << answer.substr(0, 200);  // every case's padding
  }
}

// An edge answer carries its evidence twice: in the structured content and
// escaped once more inside the text item. Evidence is stored only when those
// two copies fit the frame beside the rest of an answer (4096 bytes kept),
// and what is stored comes back whole through mem_edges and mem_profile under
// the same frame. Under a 16384-byte frame 12287 bytes remain: a plain
// string of n bytes takes 2n + 6 of them (n = 6140 fits), one of m quotes
// 6m + 6 (m = 2046 fits). The per-item read limit (8192 bytes as the engine
// counts: 16 per JSON node) still refuses evidence of many small nodes.
TEST_P(MemoryTools, EvidenceIsStoredOnlyWhereEdgeAnswersCarryIt) {
  constexpr std::uint64_t kFrame = 16384;
  const std::int64_t a = remember(R"({"text":"ends a"})");
  const std::int64_t b = remember(R"({"text":"ends b"})");
  // The response frame of one call under kFrame, as the connection writes it.
  const auto framed = [&](std::string_view tool, const std::string& arguments) {
    const std::string request = fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
        tool, arguments);
    std::optional<JsonValue> response = handle(queued(request), kFrame);
    if (!response) return std::string("(none)");
    return frame_response(std::move(*response), RequestId::from_json(json("1")),
                          std::make_shared<InFlightEntry>(), kFrame)
        .bytes;
  };
  const auto over = [](std::uint64_t bytes) {
    return fmt::format(
        "error: edge evidence not stored: an edge answer carries it in {} bytes, above the 12287 "
        "bytes a response frame leaves for it",
        bytes);
  };
  // A JSON string of `count` units, as request text.
  const auto repeated = [](std::string_view unit, std::size_t count) {
    std::string out = "\"";
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out + "\"";
  };
  const struct {
    const char* what;
    std::string_view unit;
    std::size_t fitting;  // units
  } evidences[] = {{"plain", "e", 6140}, {"quotes", "\\\"", 2046}};
  for (const auto& e : evidences) {
    SCOPED_TRACE(e.what);
    const std::string fitting = repeated(e.unit, e.fitting);
    const std::string one_more = repeated(e.unit, e.fitting + 1);
    const auto link = [&](const std::string& evidence) {
      return fmt::format(R"({{"src":{},"dst":{},"kind":"causes","evidence":{}}})", a, b, evidence);
    };
    const auto derive = [&](const std::string& evidence) {
      return fmt::format(R"({{"text":"ends derived","sources":[{}],"evidence":{}}})", a, evidence);
    };
    EXPECT_EQ(outcome("mem_link", link(one_more), kFrame), over(12288));
    EXPECT_EQ(outcome("mem_remember", derive(one_more), kFrame), over(12288));
    EXPECT_EQ(outcome("mem_edges", "{}"), R"({"edges":[],"next_after":null})");

    const JsonValue stored = json(fitting);
    const auto carries_evidence = [&](const std::string& frame) {
      if (frame.find("response exceeds stdio frame limit") != std::string::npos) return false;
      const JsonValue response = json(frame);
      const JsonValue& result = *response.as_object().find("result");
      return text(*result.as_object().find("structuredContent")).find(text(stored)) !=
             std::string::npos;
    };
    ASSERT_EQ(outcome("mem_link", link(fitting), kFrame), R"({"status":"linked"})");
    EXPECT_TRUE(carries_evidence(framed("mem_edges", fmt::format(R"({{"src":{}}})", a))));
    EXPECT_TRUE(carries_evidence(framed("mem_profile", R"({"query":"ends","k":2})")));
    outcome("mem_unlink", fmt::format(R"({{"src":{},"dst":{},"kind":"causes"}})", a, b));

    const std::string derived = outcome("mem_remember", derive(fitting), kFrame);
    ASSERT_EQ(derived.rfind("{\"id\":", 0), 0U) << derived;
    const std::int64_t id = std::stoll(derived.substr(6));
    EXPECT_TRUE(carries_evidence(framed("mem_edges", fmt::format(R"({{"src":{}}})", id))));
    EXPECT_TRUE(carries_evidence(framed("mem_profile", R"({"query":"ends","k":3})")));
    outcome("mem_forget", fmt::format(R"({{"ids":[{}]}})", id));
  }

  // Two atoms whose answers fill the frame by themselves (a control
  // character is one byte stored and six in an answer): the refusal names
  // them, not the evidence.
  const std::string wide = repeated("\\u0001", 1400);
  const std::int64_t c = remember(fmt::format(R"({{"text":{}}})", wide));
  const std::int64_t d = remember(fmt::format(R"({{"text":{}}})", wide));
  const std::string filled = outcome(
      "mem_link", fmt::format(R"({{"src":{},"dst":{},"kind":"causes","evidence":"e"}})", c, d),
      kFrame);
  EXPECT_EQ(filled.rfind("error: edge evidence not stored: an edge answer carries the two atoms "
                         "it joins in ",
                         0),
            0u)
      << filled;
  EXPECT_TRUE(filled.ends_with("bytes, which leaves no room for evidence in a 16384-byte "
                               "response frame"))
      << filled;

  // 455 zeros: 4 x 455 + 2 bytes in an answer, but 18 x 455 + 16 = 8206 as
  // the read limit counts.
  std::string zeros = "[0";
  for (int i = 1; i < 455; ++i) zeros += ",0";
  zeros += "]";
  EXPECT_EQ(outcome("mem_link",
                    fmt::format(R"({{"src":{},"dst":{},"kind":"causes","evidence":{}}})", a, b, zeros),
                    kFrame),
            "error: edge evidence not stored: it comes to 8206 bytes, above the 8192 bytes one "
            "item may hold");
}

// A fetch page ends before the first atom the result budget (1000 bytes
// under a 2000-byte frame) or the frame itself cannot hold, with the cursor
// of what it returns, and the next page goes on from there; a newest
// window, which has no cursor, is refused with the advice to lower `limit`.
// A page whose rows pass the read budget (16 x 2000 bytes) before they are
// charged ends early as well. An atom above the per-item limit is refused
// without that advice, as is one whose answer alone passes the frame.
TEST_P(MemoryTools, AFetchPageEndsBeforeTheAtomTheBudgetCannotHold) {
  constexpr std::uint64_t kFrame = 2000;
  std::string zeros = "0";
  for (int i = 1; i < 25; ++i) zeros += ",0";
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(remember(fmt::format(R"({{"text":"{}","kind":"page","payload":{{"z":[{}]}}}})",
                                       static_cast<char>('a' + i), zeros)));
  const auto page = [&](const std::string& arguments) {
    const std::string out = outcome("mem_fetch", arguments, kFrame);
    if (out.rfind("error: ", 0) == 0) return out;
    const JsonValue value = json(out);
    std::string ids_and_next;
    for (const JsonValue& atom : value.as_object().find("atoms")->as_array())
      ids_and_next += atom.as_object().find("id")->number_text() + " ";
    return ids_and_next + "next " + text(*value.as_object().find("next_after_id"));
  };
  // Each atom charges its kind (4), its text (1) and its payload of 25
  // zeros (16 + 2 + 16 + 25 + 25 x 17 = 484): two fit, in about 630 bytes
  // of an answer each.
  EXPECT_EQ(page(R"({"kind":"page"})"), fmt::format("{} {} next {}", ids[0], ids[1], ids[1]));
  EXPECT_EQ(page(fmt::format(R"({{"kind":"page","after_id":{}}})", ids[1])),
            fmt::format("{} {} next {}", ids[2], ids[3], ids[3]));
  EXPECT_EQ(page(fmt::format(R"({{"kind":"page","after_id":{}}})", ids[3])),
            fmt::format("{} next null", ids[4]));
  EXPECT_EQ(page(R"({"kind":"page","limit":1})"), fmt::format("{} next {}", ids[0], ids[0]));
  const std::string newest = page(R"({"kind":"page","newest":true})");
  EXPECT_EQ(newest.rfind("error: memory read limit exceeded: item is ", 0), 0U) << newest;
  EXPECT_TRUE(newest.ends_with(" bytes remain; lower `limit` to read fewer atoms at once")) << newest;
  EXPECT_EQ(page(R"({"kind":"page","newest":true,"limit":2})"),
            fmt::format("{} {} next null", ids[3], ids[4]));

  // 100 quotes take 202 bytes in the structured content and 404 in the text
  // item: one such atom fits the frame, two do not, and 400 do not alone.
  std::string quotes;
  for (int i = 0; i < 100; ++i) quotes += R"(\")";
  const std::int64_t quoted_a = remember(R"({"text":")" + quotes + R"(","kind":"quotes"})");
  const std::int64_t quoted_b = remember(R"({"text":")" + quotes + R"(","kind":"quotes"})");
  EXPECT_EQ(page(R"({"kind":"quotes"})"), fmt::format("{} next {}", quoted_a, quoted_a));
  EXPECT_EQ(page(fmt::format(R"({{"kind":"quotes","after_id":{}}})", quoted_a)),
            fmt::format("{} next null", quoted_b));
  EXPECT_EQ(page(R"({"kind":"quotes","newest":true})"),
            "error: the newest window does not fit a response frame; lower `limit` to read fewer "
            "atoms at once");
  const std::int64_t wide = remember(R"({"text":")" + quotes + quotes + quotes + quotes +
                                     R"(","kind":"wide"})");
  const std::string alone = page(R"({"kind":"wide"})");
  EXPECT_EQ(alone.rfind(fmt::format("error: atom {} does not fit a response frame: ", wide), 0), 0U)
      << alone;
  EXPECT_TRUE(alone.ends_with(fmt::format("or page past it with after_id {}", wide))) << alone;

  for (int i = 0; i < 120; ++i)
    remember(fmt::format(R"({{"text":"{}","kind":"rows"}})", std::string(300, 'r')));
  const std::string rows = page(R"({"kind":"rows","limit":110})");
  EXPECT_EQ(rows, page(R"({"kind":"rows","limit":2})"));
  EXPECT_EQ(rows.find("error"), std::string::npos) << rows;

  mem::AtomInput input;
  input.kind = "huge";
  input.text = std::string(1200, 'h');
  ASSERT_TRUE(server_.memory().remember("default", input));
  const std::string huge = page(R"({"kind":"huge"})");
  EXPECT_EQ(huge.rfind("error: memory read limit exceeded: item is ", 0), 0U) << huge;
  EXPECT_TRUE(huge.ends_with(" bytes remain")) << huge;
}

TEST_P(MemoryTools, IdempotencyKeysAreCheckedByCharacters) {
  std::string key_256;
  for (int i = 0; i < 256; ++i) key_256 += "\xC3\xA9";  // é, two bytes each
  const std::string accepted = outcome("mem_remember",
                                       R"({"text":"t","idempotency_key":")" + key_256 + R"("})");
  EXPECT_EQ(accepted.find("idempotency_key must"), std::string::npos) << accepted;
  EXPECT_EQ(outcome("mem_remember", R"({"text":"t","idempotency_key":")" + key_256 + R"(x"})"),
            "error: idempotency_key must be at most 256 characters");
}

TEST_P(MemoryTools, GetRefusals) {
  std::string many = "[0";
  for (int i = 1; i <= 100; ++i) many += "," + std::to_string(i);
  many += "]";
  const std::pair<std::string, const char*> cases[] = {
      {R"({"ids":[]})", "ids must not be empty"},
      {R"({"ids":)" + many + "}", "ids must contain at most 100 entries"},
      {R"({"ids":[0]})", "atom ids must be positive integers"},
      {R"({"ids":[5,5]})", "ids must not contain duplicates"},
      {R"({"ids":[1],"region":"x"})", "unknown field `region`, expected `ids`"},
      {R"({"ids":[9007199254740993]})", "expected an integer"},
      {R"({})", "missing field `ids`"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outcome("mem_get", in),
       "error: " + std::string(out)) << in;
}

TEST_P(MemoryTools, GetReadsThePositionalForm) {
  remember(R"({"text":"one"})");
  const McpTool* get = tool_registry().find("mem_get");
  const ToolContext context{server_.memory(), "default"};
  auto output = get->call(context, json("[[2,1]]"));
  ASSERT_TRUE(output);
  EXPECT_EQ(text(*output).substr(0, 60),
            R"({"results":[{"atom":null,"found":false,"requested_id":2},{"a)");
  EXPECT_EQ(get->call(context, json("[]")).error().message,
            "invalid length 0, expected struct GetArgs with 1 element");
  EXPECT_EQ(get->call(context, json("[[1],[2]]")).error().message,
            "invalid length 2, expected struct GetArgs with 1 element");
}

TEST_P(MemoryTools, UpdateLinkAndUnlinkRefusals) {
  const std::tuple<const char*, const char*, const char*> refusals[] = {
      {"mem_update", R"({"id":0,"payload":1})", "id must be a positive integer"},
      {"mem_update", R"({"id":-3,"payload":1})", "id must be a positive integer"},
      {"mem_update", R"({})", "missing field `id`"},
      {"mem_update", R"({"id":1})", "missing field `payload`"},
      {"mem_link", R"({"src":0,"dst":1,"kind":"Causes"})", "src and dst must be positive integers"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"Causes","weight":1e39})", "weight must be finite"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"Causes"})", "unknown edge kind 'Causes'"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"causes "})", "unknown edge kind 'causes '"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"causes","weight":null})",
       "invalid type: null, expected f32"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"causes","x":1})",
       "unknown field `x`, expected one of `src`, `dst`, `kind`, `weight`, `evidence`"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"causes"})",
       "atom 1 is not live in region 'default'"},
      {"mem_unlink", R"({"src":1,"dst":-1,"kind":"x"})", "src and dst must be positive integers"},
      {"mem_unlink", R"({"src":1,"dst":2,"kind":"causes","weight":1})",
       "unknown field `weight`, expected one of `src`, `dst`, `kind`"},
      {"mem_unlink", R"({"src":1,"dst":2,"kind":5})", "invalid type: number, expected a string"},
  };
  for (const auto& [tool, in, out] : refusals)
    EXPECT_EQ(outcome(tool, in), "error: " + std::string(out)) << tool << " " << in;
}

// Decoding and the tools' own checks, before any engine call; a request that
// passes them reaches the engine.
TEST_P(MemoryTools, EvictEvolveForgetAndBatchRefusals) {
  const std::string batch_of_1001 = [] {
    std::string out = R"({"atoms":[)";
    for (int n = 0; n < 1001; ++n)
      out += (n ? "," : "") + std::string(R"({"text":"t","idempotency_key":"k)") +
             std::to_string(n) + R"("})";
    return out + "]}";
  }();
  const std::string unknown_variant =
      "unknown variant `Stale`, expected one of `stale`, `lru`, `expired`, `low_importance`, "
      "`purge_region`, `predicate_match`";
  const std::tuple<const char*, std::string, std::string> refusals[] = {
      {"mem_evict", "{}", "missing field `policy`"},
      {"mem_evict", R"({"policy":"Stale"})", unknown_variant},
      {"mem_evict", R"({"policy":3})", "invalid type: number, expected variant identifier"},
      {"mem_evict", R"({"policy":"expired","older_than_micros":5})",
       "unknown field `older_than_micros`, there are no fields"},
      {"mem_evict", R"({"policy":"stale"})", "missing field `older_than_micros`"},
      {"mem_evict", R"({"policy":"stale","older_than_micros":0})",
       "older_than_micros must be positive"},
      {"mem_evict", R"({"policy":"stale","older_than_micros":-5})",
       "older_than_micros must be positive"},
      {"mem_evict", R"({"policy":"stale","older_than_micros":2.5})", "expected an integer"},
      {"mem_evict", R"({"policy":"stale","older_than_micros":"60"})",
       R"(invalid type: string "60", expected a JSON number)"},
      {"mem_evict", R"({"policy":"stale","keep_fraction":1})",
       "unknown field `keep_fraction`, expected `older_than_micros`"},
      {"mem_evict", R"({"policy":"lru","keep_fraction":0})",
       "keep_fraction must be finite and greater than 0 through 1"},
      {"mem_evict", R"({"policy":"lru","keep_fraction":-0.5})",
       "keep_fraction must be finite and greater than 0 through 1"},
      {"mem_evict", R"({"policy":"lru","keep_fraction":1.5})",
       "keep_fraction must be finite and greater than 0 through 1"},
      {"mem_evict", R"({"policy":"lru","keep_fraction":1e39})",
       "keep_fraction must be finite and greater than 0 through 1"},
      {"mem_evict", R"({"policy":"low_importance"})", "missing field `importance_threshold`"},
      {"mem_evict", R"({"policy":"low_importance","importance_threshold":0,"confidence_threshold":1.01})",
       "thresholds must be finite and confidence_threshold must be between 0 and 1"},
      {"mem_evict", R"({"policy":"predicate_match","predicate":{}})",
       "predicate must contain at least one property"},
      {"mem_evict", R"({"policy":"predicate_match","predicate":[]})",
       "invalid type: sequence, expected a map"},
      {"mem_evict", R"({"policy":"predicate_match","predicate":0.5})",
       "invalid type: floating point `0.5`, expected a map"},
      {"mem_evict", R"({"policy":"purge_region"})", "missing field `confirm_region`"},
      {"mem_evict", R"({"policy":"purge_region","confirm_region":"default"})",
       "purge_region is disabled; restart with --allow-protected-memory-erasure"},
      {"mem_evolve", R"({"atom_id":0,"max_distance":0.5,"neighbors":101})",
       "atom_id must be a positive integer"},
      {"mem_evolve", R"({"atom_id":4,"max_distance":0.5,"neighbors":101})",
       "neighbors must be at most 100"},
      {"mem_evolve", R"({"atom_id":4,"max_distance":0.5,"neighbors":-1})",
       "integer is out of u32 range"},
      {"mem_evolve", R"({"atom_id":4,"max_distance":1e39})",
       "max_distance must be finite and non-negative"},
      {"mem_evolve", R"({"atom_id":4,"max_distance":-0.5})",
       "max_distance must be finite and non-negative"},
      {"mem_evolve", R"({"atom_id":4})", "missing field `max_distance`"},
      {"mem_forget", R"({"ids":[7,7],"force":true})", "atom ids must not contain duplicates"},
      {"mem_forget", R"({"ids":[7],"force":null})", "invalid type: null, expected a boolean"},
      {"mem_forget", R"({"ids":[7],"force":true,"confirm_region":"default"})",
       "force is disabled; restart with --allow-protected-memory-erasure"},
      {"mem_remember_batch", R"({"atoms":[]})", "atoms must contain between 1 and 1000 entries"},
      {"mem_remember_batch", batch_of_1001, "atoms must contain between 1 and 1000 entries"},
      {"mem_remember_batch",
       R"({"atoms":[{"text":"a","idempotency_key":"k"},{"text":"b","kind":"note","idempotency_key":"k"}]})",
       "idempotency_key values must be distinct within a batch"},
      {"mem_remember_batch",
       R"({"atoms":[{"text":" ","idempotency_key":"a"},{"text":"b","idempotency_key":" "}]})",
       "text must not be empty"},
      {"mem_remember_batch", R"({"atoms":[{"text":"a"}]})", "missing field `idempotency_key`"},
      {"mem_remember_batch", R"({"atoms":[{"text":"a","idempotency_key":"k","foo":1}]})",
       "unknown field `foo`"},
      {"mem_remember_batch", R"({"atoms":[{"text":"a","idempotency_key":"k"}],"foo":1})",
       "unknown field `foo`, expected `atoms`"},
  };
  for (const auto& [tool, in, out] : refusals)
    EXPECT_EQ(outcome(tool, in), "error: " + out) << tool << " " << in;
  // The boundary values the checks accept reach the engine.
  const std::pair<std::string, std::string> accepted[] = {
      {"mem_evict", R"({"policy":"stale","older_than_micros":1e3})"},
      {"mem_evict", R"({"policy":"lru","keep_fraction":1})"},
      {"mem_forget", R"({"ids":[999],"cascade_dependents":true})"},
      {"mem_remember_batch", R"({"atoms":[{"text":"a","idempotency_key":"k"}]})"},
  };
  for (const auto& [tool, in] : accepted) {
    const std::string out = outcome(tool, in);
    EXPECT_FALSE(out.starts_with("error: ")) << tool << " " << in << ": " << out;
  }
}

TEST_P(MemoryTools, ForgetAnswersTheReceiptAndSkipsImmutableTargets) {
  const std::int64_t kept = remember(R"({"text":"kept","immutable":true})");
  const std::int64_t gone = remember(R"({"text":"gone"})");
  const std::string receipt = outcome(
      "mem_forget", fmt::format(R"({{"ids":[{},{}],"confirm_region":"Other"}})", gone, kept));
  EXPECT_NE(receipt.find(fmt::format(R"("immutableSkipped":[{}])", kept)), std::string::npos)
      << receipt;
  EXPECT_NE(receipt.find(GetParam() ? R"x("algorithm":"AES-256-KW(RFC3394)")x" : R"("algorithm":"")"),
            std::string::npos)
      << receipt;
  EXPECT_NE(receipt.find(GetParam() ? R"("wrappedKeySize":40)" : R"("wrappedKeySize":0)"),
            std::string::npos);
  EXPECT_EQ(receipt.find(GetParam() ? R"("slotsErased":[])" : R"("slotsErased":[{)"),
            std::string::npos);
  EXPECT_NE(receipt.find(fmt::format(R"("cryptographicErasure":{})", GetParam())),
            std::string::npos);
  const std::string rows = outcome("mem_get", fmt::format(R"({{"ids":[{},{}]}})", kept, gone));
  EXPECT_NE(rows.find(R"("found":true)"), std::string::npos);
  EXPECT_NE(rows.find(R"("found":false)"), std::string::npos);
}

TEST_P(MemoryTools, EvolveAcceptsTheBoundaryValuesOnAStoredAtom) {
  remember(R"({"text":"evolving atom"})");
  remember(R"({"text":"evolving neighbour"})");
  const char* accepted[] = {
      R"({"atom_id":1,"max_distance":0.5,"neighbors":0})",
      R"({"atom_id":1,"max_distance":0.5,"neighbors":100})",
      R"({"atom_id":1,"max_distance":0.5,"neighbors":5.0})",
      R"({"atom_id":1,"max_distance":0})",
  };
  for (const char* in : accepted) {
    const std::string out = outcome("mem_evolve", in);
    EXPECT_TRUE(out.starts_with(R"({"importance":)")) << in << ": " << out;
    EXPECT_NE(out.find(R"(,"links_added":)"), std::string::npos) << in << ": " << out;
  }
  EXPECT_EQ(outcome("mem_evolve", R"({"atom_id":3,"max_distance":0.5})"),
            "error: atom 3 is not live in region 'default'");
}

// The request's in-flight token reaches the engine through the handler's
// cancellation scope: a cancelled write answers the engine's text and
// leaves the region as it was.
TEST_P(MemoryTools, ACancelledWriteChangesNothing) {
  remember(R"({"text":"kept","payload":{"t":1},"expires_at":1})");
  const std::pair<const char*, const char*> writes[] = {
      {"mem_forget", R"({"ids":[1]})"},
      {"mem_forget", R"({"ids":[1],"cascade_dependents":true})"},
      {"mem_evict", R"({"policy":"expired"})"},
      {"mem_evict", R"({"policy":"predicate_match","predicate":{"t":1}})"},
      {"mem_remember_batch", R"({"atoms":[{"text":"a","idempotency_key":"k"}]})"},
      {"mem_evolve", R"({"atom_id":1,"max_distance":0.5})"},
  };
  for (const auto& [tool, arguments] : writes) {
    QueuedRequest request = queued(
        fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}",)"
                    R"("arguments":{}}}}})",
                    tool, arguments));
    request.entry->cancel->trip();
    const std::optional<JsonValue> response = handle(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(text(*response),
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"the operation was )"
              R"(cancelled","type":"text"}],"isError":true}})")
        << tool << " " << arguments;
  }
  EXPECT_EQ(outcome("mem_fetch", R"({})").find(R"("id":2)"), std::string::npos);
  EXPECT_EQ(outcome("mem_evict", R"({"policy":"expired"})"), R"({"removed":1})");
}

// A page of many atoms whose texts, kinds and payloads need escaping and
// hold non-ASCII text: the frame is the SQL writer's text of the response,
// its text item the SQL writer's text of the structured content, and the
// frame's text takes one buffer with room for its newline.
TEST_P(MemoryTools, AFetchOfManyAtomsFramesAsTheSqlWriterWritesIt) {
  std::string atoms;
  for (int i = 0; i < 300; ++i)
    atoms += fmt::format(
        R"({}{{"text":"atom {} \"quoted\" back\\slash\ttab\nline \u0001\u001f\u007f é 日本 😀",)"
        R"("kind":"k\"{}","payload":{{"n":{},"s\\":"ü\"\b\f\r"}},"idempotency_key":"{}"}})",
        i == 0 ? "" : ",", i, i % 3, i, i);
  ASSERT_EQ(outcome("mem_remember_batch", R"({"atoms":[)" + atoms + "]}").substr(0, 1), "{");

  const std::optional<JsonValue> response =
      handle(queued(R"({"jsonrpc":"2.0","id":"page","method":"tools/call","params":)"
                    R"({"name":"mem_fetch","arguments":{"limit":500}}})"));
  ASSERT_TRUE(response);
  const auto sql_text = [](const JsonValue& value) {
    std::string out;
    EXPECT_TRUE(sql::write_json_text(value, out));
    return out;
  };
  const JsonValue& result = *response->as_object().find("result");
  const JsonValue& structured = *result.as_object().find("structuredContent");
  ASSERT_EQ(structured.as_object().find("atoms")->as_array().size(), 300U);
  const JsonValue& text_item = result.as_object().find("content")->as_array().front();
  EXPECT_EQ(text_item.as_object().find("text")->as_string(), sql_text(structured));

  const std::string expected = sql_text(*response);
  OutgoingFrame frame;
  const std::size_t allocated = orvanta::test::bytes_allocated_in([&] {
    frame = frame_response(*response, RequestId::from_json(JsonValue::string("page")),
                           std::make_shared<InFlightEntry>(), test::kFrameLimit);
  });
  EXPECT_EQ(frame.bytes, expected);
  // The response copied in, the text, and a little more: never a text grown
  // piece by piece.
  const std::size_t copied_in = orvanta::test::bytes_allocated_in([&] { JsonValue copy = *response; });
  EXPECT_LT(allocated, copied_in + expected.size() + 4096);
  EXPECT_EQ(orvanta::test::allocations_in([&] { frame.bytes.push_back('\n'); }), 0U);
}

// A request's read budgets follow its frame limit. The first recall over a
// plaintext table state reads its window through the statement and later
// ones may serve it from kept atoms: under every limit, tight or ample, each
// call answers as the first did, or is refused with the first one's text.
// (An encrypted region's first recall reads every sealed row, later ones
// its ranked state's metadata, charged differently by design.)
TEST_P(MemoryTools, RepeatedRecallsAnswerAlikeUnderEveryFrameLimit) {
  if (GetParam()) GTEST_SKIP() << "plaintext regions only";
  for (int i = 0; i < 40; ++i)
    remember(fmt::format(R"({{"text":"atom {} {}","payload":{{"n":{}}}}})", i,
                         i % 2 ? "apple pie" : "blue sky", i));
  const std::string arguments = R"({"query":"apple sky","k":5})";
  int answered = 0;
  int refused = 0;
  int kept = 0;
  ScopedFaultHook seen([&](std::string_view point) -> std::optional<IoError> {
    if (point == "recall.ranked_without_texts") ++kept;
    return std::nullopt;
  });
  for (const std::uint64_t frame_limit :
       {64, 256, 384, 512, 640, 768, 896, 1024, 4096, 65536, 10485760}) {
    const std::string first = outcome("mem_recall", arguments, frame_limit);
    (first.rfind("error: ", 0) == 0 ? refused : answered) += 1;
    for (int again = 0; again < 3; ++again)
      EXPECT_EQ(outcome("mem_recall", arguments, frame_limit), first)
          << "frame limit " << frame_limit << ", call " << again + 2;
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(kept, 0);  // the kept atoms served some
}

INSTANTIATE_TEST_SUITE_P(Regions, MemoryTools, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plaintext";
                         });

}  // namespace
}  // namespace orvanta::mcp
