// The command tool: runs one program of a fixed allowlist, by bare name and
// with an argument vector (never through a shell), in a fixed working
// directory, without credential-like environment variables, killed after a
// timeout; answers its exit code and its captured output as JSON.
//
// Layer: ai (tools). Not a sandbox: the working directory is only where the
// program starts. Each call owns its child (the leader of a process group of
// its own), two pipes and two reader threads, all gone when the call returns:
// the group is killed once the child has exited and its output is in (or the
// grace has passed), and the readers are joined. Calls share nothing and may
// run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/tools/tool.h"
#include "common/result.h"

namespace orvanta::ai {

// Bytes kept of each output stream.
inline constexpr std::size_t kOutputCapBytes = 1048576;
// How long the output readers may still take once the child has exited (a
// process the child started may hold a pipe open); then its group is killed
// and the readers stopped.
inline constexpr std::chrono::seconds kOutputCollectGrace{2};

class RunCommandTool final : public Tool {
 public:
  // `programs` are checked bare basenames without duplicates, `workdir` is
  // canonical; make_run_command_tool builds them from what a caller gives.
  RunCommandTool(std::vector<std::string> programs, std::string workdir, std::uint64_t timeout_ms)
      : programs_(std::move(programs)), workdir_(std::move(workdir)), timeout_ms_(timeout_ms) {}

  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  // {"exit_code","stderr","stdout","timed_out","truncated"}; a timeout or a
  // non-zero exit is no error.
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) const override;

 private:
  std::vector<std::string> programs_;
  std::string workdir_;
  std::uint64_t timeout_ms_;
};

// The working directory canonicalised (Failed "working dir {} is not
// resolvable: {}"), every allowed name checked as a bare basename (Failed
// "allowed program {} must be a bare basename"), duplicates dropped keeping
// the first.
Result<std::unique_ptr<Tool>, ToolError> make_run_command_tool(const std::vector<std::string>& allowed,
                                                               const std::string& workdir,
                                                               std::uint64_t timeout_ms);

// The argument vector from the member "args": absent or null gives none; an
// array must hold strings only; a string that is a JSON array of strings
// gives those, one that only starts with "[" is refused, any other is split
// at runs of Unicode white space.
Result<std::vector<std::string>, ToolError> parse_command_args(const sql::JsonValue& arguments);

// The current environment without CARGO_TARGET_DIR and without every variable
// whose upper-cased name is a known credential name, a variable this system
// reads a passphrase or key from (ORVANTA_KEY, ...), or holds a credential
// fragment (API_KEY, _TOKEN, SECRET, PASSWORD, ...). Values are not inspected.
// Read through the environment gate: the child's PATH, searched for its
// program, comes from this copy too.
std::vector<std::string> scrubbed_environment();

}  // namespace orvanta::ai
