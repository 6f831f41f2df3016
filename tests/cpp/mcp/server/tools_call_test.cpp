// tools/call through handle_request with tools of the test's own behind the
// registry seam: what a tool sees while it runs (its request's cancel token
// and read budgets), how its outcomes are answered, and that every scope is
// left after a request, also after a tool that throws.
#include <gtest/gtest.h>

#include <functional>

#include "common/internal_error.h"
#include "core/cancel_scope.h"
#include "mcp/server/mcp_server_fixture.h"
#include "mcp/server/tool/tool_registry.h"
#include "mem/recall/read_limits.h"
#include "sql/session/read_budget_scope.h"

namespace orvanta::mcp {
namespace {

using sql::JsonValue;
using test::json;
using test::text;

// A tool whose call runs the test's function.
class ScriptedTool : public McpTool {
 public:
  using Body = std::function<Result<JsonValue, McpToolError>(const ToolContext&, JsonValue)>;
  // The name is kept as a view and must outlive the tool. The body may capture a test's locals by
  // reference, so it must not run after that test's body has ended.
  ScriptedTool(std::string_view name, Body body, std::vector<ResourceLink> links = {})
      : name_(name), body_(std::move(body)), links_(std::move(links)) {}
  std::string_view name() const override { return name_; }
  ToolDefinition definition() const override {
    return {json(R"({"type":"object"})"), std::nullopt, name_, "scripted", {}};
  }
  Result<JsonValue, McpToolError> call(const ToolContext& context,
                                       mem::WipedJson arguments) const override {
    return body_(context, std::move(arguments));
  }
  // Returns the scripted links whatever the call produced, so they show up behind the text block
  // of a successful result.
  std::vector<ResourceLink> resource_links(const ToolContext&, const JsonValue&) const override {
    return links_;
  }

 private:
  std::string_view name_;
  Body body_;
  std::vector<ResourceLink> links_;
};

// Plain numbers copied out of a budget. Both stay zero when there was no budget, so the non-zero
// values expected below also prove that one was in place.
struct BudgetSeen {
  std::uint64_t remaining = 0;
  std::uint64_t per_item = 0;
};

// Reads the budget while the tool is running; the remaining amount is an atomic counter, so what
// counts is its value at that moment.
BudgetSeen seen(const ReadBudgetRef& budget) {
  if (!budget) return {};
  return {budget->remaining.load(), budget->max_value};
}

class ToolsCall : public test::McpServerTest {
 protected:
  // Puts the given tools behind the registry seam. The registry must exist before the seam is
  // built on it, so call this once per test and before the first request.
  void install(std::vector<std::shared_ptr<const McpTool>> tools) {
    registry_.emplace(std::move(tools));
    seam_.emplace(*registry_);
  }

  // Looks at the scope stacks from the test's own side after a request. A scope left open would
  // hand its budget or cancel token to whatever runs next.
  void expect_no_scopes_left() {
    EXPECT_FALSE(mem::read_limits::current_budget(mem::BudgetStack::Rows));
    EXPECT_FALSE(mem::read_limits::current_budget(mem::BudgetStack::Results));
    EXPECT_FALSE(sql::session::innermost_read_budget());
    // The result is an optional: empty means that no scope is open, which is different from a
    // scope holding a null token.
    EXPECT_FALSE(CancelScope::innermost(&server_.memory().core()));
  }

  // Declared before the seam because members are destroyed in reverse order: the seam goes first,
  // while the registry it was built on still exists.
  std::optional<ToolRegistry> registry_;
  std::optional<ScopedToolRegistry> seam_;
};

TEST_F(ToolsCall, ToolRunsUnderTheRequestsTokenAndBudgetsWhichAreLeftAfterwards) {
  BudgetSeen rows, results, sql_budget;
  CancelTokenRef token_seen;
  bool same_rows_budget_on_sql_stack = false;
  std::string region_seen;
  // The probe records what it sees in the test's locals. It runs twice, and the second request
  // overwrites the values of the first.
  install({std::make_shared<ScriptedTool>("probe", [&](const ToolContext& context, JsonValue) {
    const ReadBudgetRef primary = mem::read_limits::current_budget(mem::BudgetStack::Rows);
    rows = seen(primary);
    results = seen(mem::read_limits::current_budget(mem::BudgetStack::Results));
    sql_budget = seen(sql::session::innermost_read_budget());
    // Compares the references, not the amounts: both stacks must hold one and the same budget, so
    // that reads charged through either draw on a single total.
    same_rows_budget_on_sql_stack = primary == sql::session::innermost_read_budget();
    token_seen = CancelScope::innermost(&context.memory.core()).value_or(nullptr);
    region_seen = context.region;
    return JsonValue::object({});
  })});
  // The queued request is kept so that its in-flight entry can be compared with what the tool saw.
  QueuedRequest q =
      queued(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"probe"}})");
  ASSERT_TRUE(handle(q));
  EXPECT_EQ(rows.remaining, 167772160u);
  EXPECT_EQ(rows.per_item, 5242880u);
  EXPECT_EQ(results.remaining, 5242880u);
  EXPECT_EQ(results.per_item, 5242880u);
  EXPECT_EQ(sql_budget.remaining, 167772160u);
  EXPECT_TRUE(same_rows_budget_on_sql_stack);
  // The tool must see the very token of the in-flight entry; with a copy, tripping the entry's
  // token would not reach the running tool.
  EXPECT_EQ(token_seen, q.entry->cancel);
  // The request names no region, so the context falls back to this one.
  EXPECT_EQ(region_seen, "default");
  expect_no_scopes_left();

  // A small frame limit halves into the per-item limit.
  ASSERT_TRUE(handle(q, 1001));
  // The row total is 16 times the frame limit, 16 * 1001 = 16016, and not a multiple of the
  // per-item limit, which is 1001 / 2 = 500 after rounding down. The larger figures above fit the
  // same rule: 10485760 * 16 = 167772160 and 10485760 / 2 = 5242880.
  EXPECT_EQ(rows.remaining, 16016u);
  EXPECT_EQ(rows.per_item, 500u);
  EXPECT_EQ(results.remaining, 500u);
}

TEST_F(ToolsCall, AThrowingToolIsAnsweredAsAnInternalErrorWithOneLineOnStandardError) {
  // The bodies only throw, so their return type must be spelled out: a lambda without a return
  // statement deduces void, which the Body type does not accept.
  install({std::make_shared<ScriptedTool>(
               "boom",
               [](const ToolContext&, JsonValue) -> Result<JsonValue, McpToolError> {
                 unreachable("test tool");
               }),
           std::make_shared<ScriptedTool>(
               "bad_alloc", [](const ToolContext&, JsonValue) -> Result<JsonValue, McpToolError> {
                 // A standard library exception must end in the same answer as the program's own
                 // error type.
                 throw std::bad_alloc();
               })});
  for (const char* name : {"boom", "bad_alloc"}) {
    ::testing::internal::CaptureStderr();
    const std::string response =
        answer(R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":")" +
               std::string(name) + "\"}}");
    // The exact match also shows that the exception's own text, such as "test tool", stays out of
    // the log line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "orvantadb-mcp: request handler panicked\n");
    EXPECT_EQ(
        response,
        R"({"error":{"code":-32603,"message":"internal server error"},"id":"x","jsonrpc":"2.0"})");
    // The scopes must be closed by stack unwinding too, not just on a normal return.
    expect_no_scopes_left();
  }
}

TEST_F(ToolsCall, ToolOutcomesBecomeResultsOrHiddenInternalErrors) {
  install({
      std::make_shared<ScriptedTool>(
          "echo",
          [](const ToolContext&, JsonValue arguments) -> Result<JsonValue, McpToolError> {
            sql::JsonObject out;
            // Wraps the arguments so that the answer shows what the tool received.
            out.insert_or_assign("got", std::move(arguments));
            return JsonValue::object(std::move(out));
          },
          std::vector<ResourceLink>{
              {"memory://atom/4", "atom 4", std::nullopt, "application/json"}}),
      std::make_shared<ScriptedTool>(
          "refuse",
          [](const ToolContext&, JsonValue) -> Result<JsonValue, McpToolError> {
            // InvalidArguments and ToolFailure both become ordinary results with isError true and
            // their message shown to the client; only Internal turns into a JSON-RPC error.
            return std::unexpected(
                McpToolError{McpToolError::Kind::InvalidArguments, "missing field `ids`"});
          }),
      std::make_shared<ScriptedTool>(
          "busy",
          [](const ToolContext&, JsonValue) -> Result<JsonValue, McpToolError> {
            return std::unexpected(
                McpToolError{McpToolError::Kind::ToolFailure, "region 'r' not found"});
          }),
      std::make_shared<ScriptedTool>(
          "broken",
          [](const ToolContext&, JsonValue) -> Result<JsonValue, McpToolError> {
            return std::unexpected(McpToolError{McpToolError::Kind::Internal, "disk on fire"});
          }),
  });
  // Takes the members of params without their braces; the closing text ends both params and the
  // request.
  const auto call = [&](std::string_view params) {
    return answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{)" +
                  std::string(params) + "}}");
  };
  // With no arguments member in the request, the tool receives an empty object, hence "got":{}.
  EXPECT_EQ(
      call(R"("name":"echo")"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"got\":{}}","type":"text"},)"
      R"({"mimeType":"application/json","name":"atom 4","type":"resource_link","uri":"memory://atom/4"}],)"
      R"("isError":false,"structuredContent":{"got":{}}}})");
  EXPECT_EQ(
      call(R"("name":"echo","arguments":{"b":1,"a":[true]})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"got\":{\"a\":[true],\"b\":1}}","type":"text"},)"
      R"({"mimeType":"application/json","name":"atom 4","type":"resource_link","uri":"memory://atom/4"}],)"
      R"("isError":false,"structuredContent":{"got":{"a":[true],"b":1}}}})");
  EXPECT_EQ(
      call(R"("name":"refuse")"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"missing field `ids`","type":"text"}],"isError":true}})");
  EXPECT_EQ(
      call(R"("name":"busy")"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"region 'r' not found","type":"text"}],"isError":true}})");
  ::testing::internal::CaptureStderr();
  // The client gets a fixed message, while the detail "disk on fire" goes to standard error alone.
  EXPECT_EQ(
      call(R"("name":"broken")"),
      R"({"error":{"code":-32603,"message":"internal server error"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orvantadb-mcp: internal tool failure: disk on fire\n");
  // A modern call's result carries the result metadata but no cache members.
  EXPECT_EQ(
      call(std::string(test::kModernMeta) + R"(,"name":"refuse")"),
      R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)"
      R"({"name":"orvanta-mem","version":"2.7.0"}},"content":[{"text":"missing field `ids`","type":"text"}],)"
      R"("isError":true,"resultType":"complete"}})");
}

}  // namespace
}  // namespace orvanta::mcp
