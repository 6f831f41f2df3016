/*
 * Runs an allowlisted program for the model and turns the way it ended into JSON text or a
 * ToolError. A call first settles what can be refused without a process: the program name, the
 * allowlist, the argument vector and NUL bytes. It then creates the readers' stop event, spawns
 * the child with a filtered environment, and has two readers send the captured streams through a
 * channel. After the child's exit or timeout it collects the output, finishes the child and joins
 * the readers, in that order. The factory fixes the allowlist, working directory and timeout,
 * which calls only read.
 */
#include "ai/tools/run_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ai/tools/child_process.h"
#include "ai/tools/output_reader.h"
#include "ai/tools/path_resolution.h"
#include "ai/tools/program_name_check.h"
#include "ai/tools/program_search.h"
#include "ai/tools/tool_args.h"
#include "common/io_error.h"
#include "common/lossy_utf8.h"
#include "common/process_environment.h"
#include "common/secret_env_names.h"
#include "llm/wire_json.h"
#include "sql/json/json_text.h"
#include "sql/parser/unicode_text.h"
#include "sql/value/value_debug.h"

namespace orvanta::ai {
namespace {

using sql::JsonObject;
using sql::JsonValue;

constexpr std::string_view kRunCommand = "run_command";

constexpr std::string_view kArgsDescription =
    "Argument vector, passed verbatim (no shell, no metacharacter or quote interpretation). Prefer an "
    "array, e.g. [\"test\", \"--release\"]. A plain string is also accepted and is split on whitespace "
    "into literal tokens, so \"test --release\" becomes [\"test\", \"--release\"] (NOT a shell line: "
    "\"; rm -rf /\" would just pass the literal tokens \";\" \"rm\" \"-rf\" \"/\" to the program). Use "
    "the array form when an argument legitimately contains spaces.";

// Compared with the upper-cased variable name as a whole, so an entry added here must be in upper
// case or it can never match.
constexpr std::array<std::string_view, 7> kScrubbedEnvNames = {
    "GH_TOKEN",          "GITHUB_TOKEN",          "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY", "AWS_SESSION_TOKEN",     "AWS_SECRET_ACCESS_KEY",
    "GOOGLE_APPLICATION_CREDENTIALS"};
// Looked for anywhere in the upper-cased name: "my_api_key_file" is withheld through API_KEY,
// while "TOKENIZERS" matches no fragment because _TOKEN needs its underscore.
constexpr std::array<std::string_view, 8> kScrubbedEnvFragments = {
    "API_KEY", "APIKEY", "_TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "PRIVATE_KEY"};

// For an 'args' value of the wrong shape; a program that is refused, cannot start or is lost track
// of is reported through failed() instead.
ToolError bad_arguments(std::string detail) {
  return ToolError::bad_arguments(std::string(kRunCommand), std::move(detail));
}
ToolError failed(std::string detail) { return ToolError::failed(std::string(kRunCommand), std::move(detail)); }

// The text may hold any bytes, so invalid UTF-8 is replaced before the quoting.
std::string quoted_name(std::string_view text) {
  std::string out;
  sql::append_debug_quoted(out, lossy_utf8_text(text));
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_name(names[i]);
  }
  out += ']';
  return out;
}

// CARGO_TARGET_DIR is compared as written, before the upper-casing, so only that exact spelling
// matches. The tests after it ignore ASCII case.
bool is_scrubbed_env_name(std::string_view name) {
  if (name == "CARGO_TARGET_DIR") return true;
  std::string upper(name);
  // Only a to z are changed, by hand, so the result does not depend on the process locale and
  // other bytes stay as they are.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (std::find(kScrubbedEnvNames.begin(), kScrubbedEnvNames.end(), upper) != kScrubbedEnvNames.end()) return true;
  // The variables this system takes a passphrase or key from, whatever the
  // credential fragments below catch (ORVANTA_KEY holds none of them).
  if (std::find(kSecretEnvNames.begin(), kSecretEnvNames.end(), upper) != kSecretEnvNames.end()) return true;
  return std::any_of(kScrubbedEnvFragments.begin(), kScrubbedEnvFragments.end(),
                     [&](std::string_view fragment) { return upper.find(fragment) != std::string::npos; });
}

// The tokens between runs of Unicode white space.
std::vector<std::string> split_on_white_space(std::string_view text) {
  std::vector<std::string> tokens;
  // Leading white space is trimmed before each token, so no token is ever empty, and text of white
  // space alone gives an empty vector.
  for (text = sql::parser::trim_unicode_start(text); !text.empty(); text = sql::parser::trim_unicode_start(text)) {
    std::size_t end = 0;
    while (end < text.size()) {
      char32_t cp = 0;
      const std::size_t length = sql::parser::decode_utf8(text, end, cp);
      if (length != 0 && sql::parser::is_unicode_whitespace(cp)) break;
      // A byte that does not decode counts as one byte of the token. Without that step the loop
      // would stand still on invalid UTF-8.
      end += length == 0 ? 1 : length;
    }
    tokens.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return tokens;
}

// The strings of a JSON array; none when an element is not a string.
std::optional<std::vector<std::string>> string_elements(const JsonValue::Array& items) {
  // All or nothing: one element of another kind discards the strings gathered so far, so a caller
  // never sees a partial vector.
  std::vector<std::string> strings;
  strings.reserve(items.size());
  for (const JsonValue& item : items) {
    if (item.kind() != JsonValue::Kind::String) return std::nullopt;
    strings.push_back(item.as_string());
  }
  return strings;
}

// The order of the three readings matters. The text ["a b", "c"] parses and gives two arguments,
// the first keeping its space. [1, 2] parses too but holds no strings, so it falls through to the
// "[" test and is refused rather than split into "[1," and "2]". Text such as {"a":1} is neither,
// and passes on as the single literal token it is.
Result<std::vector<std::string>, ToolError> args_from_text(std::string_view text) {
  const std::string_view trimmed = sql::parser::trim_unicode(text);
  sql::CancelPoll no_cancel;
  if (Result<JsonValue, sql::SqlError> parsed = sql::json_parse_text(trimmed, no_cancel);
      parsed && parsed->kind() == JsonValue::Kind::Array) {
    if (auto strings = string_elements(parsed->as_array())) return std::move(*strings);
  }
  if (trimmed.starts_with("[")) {
    return std::unexpected(bad_arguments(
        "'args' looks like a malformed JSON array; send a real array of strings, e.g. [\"test\", \"--release\"]"));
  }
  return split_on_white_space(trimmed);
}

ToolError reader_failure(int code) {
  return failed("could not start an output reader: " + IoError::from_errno(code).display());
}

// The capture is raw bytes: a program may write anything, and a cut at the byte cap may split a
// character. The lossy conversion makes it fit for a JSON string.
JsonValue captured_text(const CapturedOutput& output) { return JsonValue::string(lossy_utf8_text(output.bytes)); }

// Both readers' messages, each in its stream's slot, until the channel closes
// or the deadline passes; a stream that did not report stays empty.
std::array<CapturedOutput, 2> collect_output(CaptureChannel& channel, int readers,
                                             std::chrono::steady_clock::time_point deadline) {
  // Slot 0 is stdout and slot 1 is stderr, matching the stream numbers that call() gives the
  // readers and the order in which result_text reads them.
  std::array<CapturedOutput, 2> slots{CapturedOutput{0, {}, false}, CapturedOutput{1, {}, false}};
  for (int i = 0; i < readers; ++i) {
    // The deadline is one point in time shared by both receives, so two slow readers together
    // cannot take longer than the grace.
    CaptureChannel::Received received = channel.receive_until(deadline);
    if (received.status != CaptureChannel::Received::Status::Message) break;
    const std::uint8_t stream = received.output.stream;
    if (stream < slots.size()) slots[stream] = std::move(received.output);
  }
  return slots;
}

// `status_known` false: the child's wait status was lost, its exit code null.
std::string result_text(const ChildEnd& end, const std::array<CapturedOutput, 2>& output,
                        bool status_known = true) {
  // WEXITSTATUS has a meaning only when WIFEXITED holds. A program that ends with exit(3) gives 3;
  // one ended by a signal, or one that timed out, gives null.
  const bool exited = status_known && !end.timed_out && WIFEXITED(end.status);
  JsonValue exit_code = exited ? llm::json_unsigned(static_cast<unsigned>(WEXITSTATUS(end.status))) : JsonValue::null();
  return json_to_compact_text(JsonValue::object(JsonObject::from_unsorted(
      {{"exit_code", std::move(exit_code)},
       {"stderr", captured_text(output[1])},
       {"stdout", captured_text(output[0])},
       {"timed_out", JsonValue::boolean(end.timed_out)},
       {"truncated", JsonValue::boolean(output[0].truncated || output[1].truncated)}})));
}

// What a search that found nothing runnable looked at: the absolute PATH
// folders, and the relative entries it passed over, which a shell would have
// searched.
std::string search_text(const std::vector<std::string>& environment) {
  // The environment is the copy the child was launched with, so the message names that PATH and
  // not the one this process has now. The default applies only when PATH is absent; an empty PATH
  // counts as set and lists no searched folder and one skipped empty entry.
  const std::optional<std::string_view> path = environment_value(environment, "PATH");
  const SearchFolders folders = search_folders(path.value_or(kDefaultProgramSearchPath));
  const auto listed = [](const std::vector<std::string_view>& entries) {
    return quoted_list(std::vector<std::string>(entries.begin(), entries.end()));
  };
  if (!path) return fmt::format("PATH is not set; searched its default folders {}", listed(folders.searched));
  std::string text = fmt::format("searched the PATH folders {}", listed(folders.searched));
  if (!folders.skipped.empty()) {
    text += fmt::format("; relative PATH entries are never searched: skipped {}", listed(folders.skipped));
  }
  return text;
}

std::string spawn_failure_text(std::string_view program, const std::string& workdir,
                               const std::vector<std::string>& environment, const SpawnFailure& failure) {
  const std::string error = IoError::from_errno(failure.error).display();
  // The step tells which part of the launch failed, since the same errno, such as ENOENT, can come
  // from a missing directory as well as from a missing program.
  switch (failure.step) {
    case SpawnFailure::Step::WorkingDirectory:
      return fmt::format("spawn {}: the working directory {} cannot be entered (moved, removed or made "
                         "unsearchable since the tools were built?): {}",
                         program, lossy_utf8_text(workdir), error);
    case SpawnFailure::Step::ProgramSearch:
      // find_program gives these two only after trying every absolute folder, so the list of
      // searched folders is true. Another error, such as ELOOP, stops the search at one candidate,
      // and the list would claim too much.
      if (failure.error == ENOENT || failure.error == EACCES) {
        return fmt::format("spawn {}: {}; {}", program, error, search_text(environment));
      }
      break;
    case SpawnFailure::Step::Start: break;
  }
  return fmt::format("spawn {}: {}", program, error);
}

}  // namespace

std::vector<std::string> scrubbed_environment() {
  // Filtered while it is read: a withheld value is never copied.
  std::vector<std::string> kept;
  for_each_environment_entry([&](std::string_view variable) {
    // Only the part before the first '=' is judged, so a value that happens to contain "SECRET"
    // does not withhold its variable. An entry without '=' is judged whole.
    if (!is_scrubbed_env_name(variable.substr(0, variable.find('=')))) kept.emplace_back(variable);
  });
  return kept;
}

// Array elements are never converted: ["-n", 5] is refused for its number, while the string "-n 5"
// gives the tokens "-n" and "5". An empty array gives no arguments, as an absent member does.
Result<std::vector<std::string>, ToolError> parse_command_args(const sql::JsonValue& arguments) {
  const JsonValue* args = llm::json_member(arguments, "args");
  if (args == nullptr || args->is_null()) return std::vector<std::string>{};
  switch (args->kind()) {
    case JsonValue::Kind::Array:
      if (auto strings = string_elements(args->as_array())) return std::move(*strings);
      return std::unexpected(
          bad_arguments("every element of the 'args' array must be a string, e.g. [\"test\", \"--release\"]"));
    case JsonValue::Kind::String: return args_from_text(args->as_string());
    default: break;
  }
  return std::unexpected(bad_arguments(
      "'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or a single string split on "
      "whitespace into literal tokens (e.g. \"test --release\")"));
}

// The two types given for "args" mirror the kinds parse_command_args accepts, and only "program"
// is required because absent args mean none. Change the schema and the parser together.
llm::ToolSpec RunCommandTool::spec() const {
  JsonValue program = JsonValue::object(
      JsonObject::from_unsorted({{"description", JsonValue::string("executable basename; must be in the allowlist")},
                                 {"type", JsonValue::string("string")}}));
  JsonValue args = JsonValue::object(JsonObject::from_unsorted(
      {{"description", JsonValue::string(std::string(kArgsDescription))},
       {"items", JsonValue::object(JsonObject::from_unsorted({{"type", JsonValue::string("string")}}))},
       {"type", JsonValue::array({JsonValue::string("array"), JsonValue::string("string")})}}));
  JsonValue schema = JsonValue::object(JsonObject::from_unsorted(
      {{"properties",
        JsonValue::object(JsonObject::from_unsorted({{"args", std::move(args)}, {"program", std::move(program)}}))},
       {"required", JsonValue::array({JsonValue::string("program")})},
       {"type", JsonValue::string("object")}}));
  return llm::ToolSpec{
      std::string(kRunCommand),
      fmt::format("Run an allowlisted program (argument vector, no shell) in the working directory {} and capture "
                  "its output. The program already starts in that directory. Not an OS sandbox: that path is only "
                  "the starting directory (the program may cd elsewhere, open absolute paths, or fork).",
                  lossy_utf8_text(workdir_)),
      std::move(schema)};
}

// The exec group is set whatever the allowlist holds, so has_side_effects is true for this tool.
ToolPermissions RunCommandTool::permissions() const {
  return ToolPermissions{{}, {}, ExecPermissions{programs_, workdir_, timeout_ms_}};
}

Result<std::string, ToolError> RunCommandTool::call(const sql::JsonValue& arguments) const {
  const std::string_view program = ORV_TRY(require_string_arg(arguments, "program", kRunCommand));
  // The factory puts every allowlist entry through this same test, so a name refused here could
  // not match below either; testing first gives the model the reason instead of the allowlist.
  if (!check_program_basename(program)) return std::unexpected(failed(std::string(kProgramBasenameRejection)));
  // An exact, case-sensitive comparison: with "git" allowed, "Git" is refused.
  if (std::find(programs_.begin(), programs_.end(), program) == programs_.end()) {
    return std::unexpected(failed(fmt::format("program {} not in allowlist; allowed programs: {}", quoted_name(program),
                                              quoted_list(programs_))));
  }
  std::vector<std::string> args = ORV_TRY(parse_command_args(arguments));
  // Programs receive their arguments as C strings, so "a", NUL, "b" would arrive as "a" alone. The
  // program name needs no such test, as the basename check already refuses control characters.
  if (std::any_of(args.begin(), args.end(), [](const std::string& arg) { return has_nul_byte(arg); })) {
    return std::unexpected(failed(fmt::format(
        "spawn {}: {}", program,
        IoError::custom(IoErrorKind::InvalidInput, "nul byte found in provided data").display())));
  }

  // The readers' stop event first: a child must not start without a way to
  // end its readers.
  std::expected<OutputReaders, int> made_readers = OutputReaders::create();
  if (!made_readers) return std::unexpected(reader_failure(made_readers.error()));
  OutputReaders& readers = *made_readers;

  // The filtered environment is kept in the launch so that a failure message can describe the very
  // PATH that was used.
  ChildLaunch launch{std::string(program), std::move(args), workdir_, scrubbed_environment()};
  Result<SpawnedChild, SpawnFailure> child = spawn_child(launch);
  if (!child) return std::unexpected(failed(spawn_failure_text(program, workdir_, launch.environment, child.error())));

  CaptureChannel channel;
  try {
    readers.start(child->stdout_fd, kOutputCapBytes, 0, channel.sender());
    readers.start(child->stderr_fd, kOutputCapBytes, 1, channel.sender());
  } catch (const std::system_error& error) {
    // A reader that did not start closed its pipe; one that did ends when
    // the child's group is gone, or at its stop.
    if (readers.started() == 0) ::close(child->stderr_fd);
    kill_and_reap(child->pid);
    return std::unexpected(reader_failure(error.code().value()));
  }

  // Output is collected before the child is finished, so that processes it left behind have the
  // grace to write their last bytes. The grace is counted from the end of this wait, not from the
  // launch, and so adds to the timeout.
  ChildEnd end = await_child_exit(child->pid, timeout_ms_);
  std::array<CapturedOutput, 2> output =
      collect_output(channel, readers.started(), std::chrono::steady_clock::now() + kOutputCollectGrace);
  // Whatever the command started and left running in its group goes with it;
  // a reader still held by a process that left the group stops here.
  end = finish_child(child->pid, end);
  readers.stop_and_join();
  // The kernel reaped the child as it ended: it ran (to its end, or to the
  // tool's own kill), only its status is gone. Said so, with its output, so
  // that a model does not run a command that took effect once more.
  constexpr std::string_view kCancelled = "the command was cancelled; the program was killed";
  if (end.wait_failed && end.reaped_elsewhere) {
    if (const std::optional<std::string_view> discarded = exit_statuses_discarded()) {
      // A timeout reports a null exit code in any case, so the lost status changes nothing and the
      // ordinary result still holds.
      if (end.timed_out) return result_text(end, output);
      if (end.cancelled) return std::unexpected(failed(std::string(kCancelled)));
      // Passing false keeps result_text from reading a status that was never obtained, which could
      // pass for a real exit code.
      return std::unexpected(failed(fmt::format("the program ran; its exit status is lost because {}; its output: {}",
                                                *discarded, result_text(end, output, false))));
    }
  }
  // Also reached when the child was reaped elsewhere but exit_statuses_discarded gives no reason.
  // It comes before the cancel test, so a failed wait is reported as such even for a cancelled
  // command.
  if (end.wait_failed) return std::unexpected(failed("waiting on the child process failed"));
  if (end.cancelled) return std::unexpected(failed(std::string(kCancelled)));
  return result_text(end, output);
}

Result<std::unique_ptr<Tool>, ToolError> make_run_command_tool(const std::vector<std::string>& allowed,
                                                               const std::string& workdir,
                                                               std::uint64_t timeout_ms) {
  // Resolved once, when the tool is built: a relative path is fixed to an absolute one here, and a
  // later change of this process's directory does not move where commands start.
  Result<std::string, int> canonical = canonical_path(workdir);
  if (!canonical) {
    return std::unexpected(failed(fmt::format("working dir {} is not resolvable: {}", lossy_utf8_text(workdir),
                                              IoError::from_errno(canonical.error()).display())));
  }
  std::vector<std::string> programs;
  for (const std::string& name : allowed) {
    // One bad name refuses the whole tool instead of being dropped, so a mistake in the allowlist
    // shows when the tool is built and not at some later call.
    if (!check_program_basename(name)) {
      return std::unexpected(failed(fmt::format("allowed program {} must be a bare basename", quoted_name(name))));
    }
    // Order is kept: "git", "ls", "git" becomes "git", "ls". An empty list still builds a tool,
    // one that refuses every program.
    if (std::find(programs.begin(), programs.end(), name) == programs.end()) programs.push_back(name);
  }
  return std::make_unique<RunCommandTool>(std::move(programs), std::move(*canonical), timeout_ms);
}

}  // namespace orvanta::ai
