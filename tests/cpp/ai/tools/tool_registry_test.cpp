// The tool registry: one tool per name (a replaced tool is released), unknown
// names, the tool error texts, the side-effect rule, and the replan tool.
#include "ai/tools/tool_registry.h"

#include <gtest/gtest.h>

#include "ai/tools/replan_tool.h"
#include "llm/wire_json.h"

namespace orvanta::ai {
namespace {

// A tool whose answer names it and whose destruction is counted.
class CountedTool final : public Tool {
 public:
  // The counter belongs to the test and is only pointed to, so it must outlive the tool, and with
  // it the registry that owns the tool.
  CountedTool(std::string name, std::string answer, int* released)
      : name_(std::move(name)), answer_(std::move(answer)), released_(released) {}
  ~CountedTool() override { ++*released_; }

  llm::ToolSpec spec() const override { return {name_, "counted", sql::JsonValue::null()}; }
  // The answer doubles as the one allowed network domain, so a test can tell from the permissions
  // alone which of two tools with the same name the registry asked.
  ToolPermissions permissions() const override {
    ToolPermissions p;
    p.network = NetworkPermissions{{answer_}};
    return p;
  }
  // An object of any content is accepted and ignored. Every other kind, null included, gives the
  // bad-arguments error, which carries the tool's own name.
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) const override {
    if (arguments.kind() != sql::JsonValue::Kind::Object)
      return std::unexpected(ToolError::bad_arguments(name_, "expected an object"));
    return answer_;
  }

 private:
  std::string name_, answer_;
  int* released_;
};

// The call id is the same for every call, since the tests here look only at the name, the
// arguments and the result.
llm::ToolCall call_of(std::string name, sql::JsonValue arguments) {
  return llm::ToolCall{"c1", std::move(name), std::move(arguments)};
}

sql::JsonValue empty_object() { return sql::JsonValue::object(sql::JsonObject{}); }

TEST(ToolRegistry, SecondToolUnderOneNameReplacesAndReleasesTheFirst) {
  // Declared outside the inner block because the registry's end destroys the remaining tools, and
  // their destructors still write to these counters.
  int released_first = 0, released_second = 0, released_other = 0;
  {
    ToolRegistry registry;
    registry.register_tool(std::make_unique<CountedTool>("echo", "first", &released_first));
    registry.register_tool(std::make_unique<CountedTool>("Echo", "other", &released_other));
    registry.register_tool(std::make_unique<CountedTool>("echo", "second", &released_second));
    // Checked while the registry is alive, so the replaced tool must be gone as soon as its
    // successor is registered and not only when the registry ends.
    EXPECT_EQ(released_first, 1);
    EXPECT_EQ(released_second, 0);

    // Names are case-sensitive; a replaced tool keeps its place.
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"echo", "Echo"}));
    // Stops the test before specs()[0] could index an empty list.
    ASSERT_EQ(registry.specs().size(), 2u);
    EXPECT_EQ(registry.specs()[0].name, "echo");
    EXPECT_EQ(*registry.dispatch(call_of("echo", empty_object())), "second");
    // Permissions must come from the replacement too. Had the registry kept the old tool's
    // permissions beside the new tool, this would read "first".
    EXPECT_EQ(registry.permissions("echo")->network->allow_domains,
              std::vector<std::string>{"second"});
    EXPECT_TRUE(registry.contains("Echo"));
    EXPECT_FALSE(registry.contains("ECHO"));
  }
  // The first count stays at 1, so the replaced tool is not destroyed again with the registry,
  // while the two tools still registered are released here once each.
  EXPECT_EQ(released_first, 1);
  EXPECT_EQ(released_second, 1);
  EXPECT_EQ(released_other, 1);
}

TEST(ToolRegistry, UnknownNamesHaveNoPermissionsAndFailDispatch) {
  int released = 0;
  ToolRegistry registry;
  registry.register_tool(std::make_unique<CountedTool>("echo", "x", &released));
  // An unknown name yields no value at all, which differs from a known tool whose permissions are
  // all unset, as with the replan tool below.
  EXPECT_FALSE(registry.permissions("nope").has_value());
  auto unknown = registry.dispatch(call_of("nope", empty_object()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ToolError::Kind::UnknownTool);
  EXPECT_EQ(unknown.error().message(), "unknown tool: nope");

  // A tool's own failure passes through the registry unchanged.
  auto bad = registry.dispatch(call_of("echo", sql::JsonValue::string("x")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad arguments for echo: expected an object");
}

TEST(ToolError, Texts) {
  EXPECT_EQ(ToolError::unknown_tool("nope").message(), "unknown tool: nope");
  EXPECT_EQ(ToolError::bad_arguments("file_read", "missing 'path'").message(),
            "bad arguments for file_read: missing 'path'");
  EXPECT_EQ(ToolError::failed("run_command", "timed out").message(),
            "tool run_command failed: timed out");
}

TEST(ToolPermissions, SideEffectsComeFromRememberWritesOrExec) {
  ToolPermissions none;
  ToolPermissions read_only;
  // The read list holds one path and the write list is empty. The copy made next differs from it
  // only in the write list.
  read_only.filesystem = FilesystemPermissions{{"/data"}, {}};
  ToolPermissions writes = read_only;
  writes.filesystem->write = {"/data"};
  ToolPermissions exec;
  exec.exec = ExecPermissions{};  // even with an empty allowlist
  ToolPermissions network;
  network.network = NetworkPermissions{{"example.org"}};
  // The permissions are held by reference, so the locals above must stay alive and unchanged until
  // the loop has run.
  struct Case {
    const char* name;
    const ToolPermissions& permissions;
    bool side_effects;
  };
  const Case cases[] = {
      {"mem_remember", none, true},   {"mem_recall", none, false},
      {"file_read", read_only, false}, {"file_write", writes, true},
      {"run_command", exec, true},     {"fetch", network, false},
  };
  // The two memory tools share the same empty permissions, so only the name can make mem_remember
  // true and mem_recall false. Reading files or reaching the network does not count as a side
  // effect, but writing or executing does.
  for (const Case& c : cases) EXPECT_EQ(has_side_effects(c.name, c.permissions), c.side_effects) << c.name;
}

TEST(ReplanTool, SpecAndAnswerWhateverTheArguments) {
  ToolRegistry registry;
  registry.register_tool(make_replan_tool());
  const auto specs = registry.specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "request_replan");
  EXPECT_EQ(specs[0].description, "Ask the planner to revise the current plan.");
  EXPECT_EQ(llm::compact_json(specs[0].input_schema), R"({"type":"object"})");

  const auto permissions = registry.permissions("request_replan");
  ASSERT_TRUE(permissions.has_value());
  // Each permission is an optional, so this demands that all three are unset, not merely that
  // their lists are empty.
  EXPECT_FALSE(permissions->network || permissions->filesystem || permissions->exec);

  // Elements of a braced list are const, so the loop takes each by value and can then move its own
  // copy into the call. Unlike CountedTool, this tool must accept null, a string and an array as
  // well as an object.
  for (sql::JsonValue arguments :
       {empty_object(), sql::JsonValue::null(), sql::JsonValue::string("why"),
        sql::JsonValue::array({sql::JsonValue::boolean(true)})}) {
    EXPECT_EQ(*registry.dispatch(call_of("request_replan", std::move(arguments))),
              R"({"replan":true})");
  }
}

}  // namespace
}  // namespace orvanta::ai
