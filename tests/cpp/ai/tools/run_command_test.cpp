// The command tool over real child processes: the allowlist and argument
// forms, exit statuses and signals, the timeout and its kill, the output cap,
// the scrubbed environment, a background process holding a pipe, and what
// the child inherits (descriptors, signal dispositions).
#include "ai/tools/run_command.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "ai/tools/path_resolution.h"
#include "ai/tools/tool_call_support.h"
#include "common/secret_env_names.h"
#include "common/wait_cancel.h"
#include "core/scratch_dir.h"
#include "llm/wire_json.h"

namespace orvanta::ai {
namespace run_command_test {

using testing::answer_of;
using testing::json_of;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLongTimeoutMs = 60000;

// Children of this process that ended and were never reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && state == 'Z' &&
        parent == ::getpid()) {
      ++zombies;
    }
  }
  return zombies;
}

// The threads of this process.
std::size_t thread_count() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The thread count to compare with after a call. A thread is started and
// joined first: ThreadSanitizer starts a helper thread of its own when the
// process makes its first thread, which would otherwise count as a leak.
std::size_t thread_count_before_a_call() {
  pid_t probe = 0;
  std::thread([&probe] { probe = ::gettid(); }).join();
  // Listed until its task is released, a moment after the join.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(probe);
  for (int i = 0; i < 2000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread_count();
}

// The thread count once it is back at `expected`, or after 2 s. A joined
// thread can still be listed for a moment: the join returns when the kernel
// clears the thread's id, before the thread's task is released.
std::size_t settled_thread_count(std::size_t expected) {
  std::size_t count = thread_count();
  for (int i = 0; i < 2000 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = thread_count();
  }
  return count;
}

// Whether a process is still running (a zombie no longer runs).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    workdir_ = *canonical_path(scratch_.path());
  }

  std::unique_ptr<Tool> tool(std::vector<std::string> allowed, std::uint64_t timeout_ms = kLongTimeoutMs) const {
    auto built = make_run_command_tool(allowed, workdir_, timeout_ms);
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : nullptr;
  }

  // A run of `sh -c script` under the given timeout.
  std::string shell(const std::string& script, std::uint64_t timeout_ms = kLongTimeoutMs) const {
    sql::JsonObject::Members call;
    call.push_back({"program", sql::JsonValue::string("sh")});
    call.push_back({"args", sql::JsonValue::array({sql::JsonValue::string("-c"), sql::JsonValue::string(script)})});
    auto answer = tool({"sh"}, timeout_ms)->call(sql::JsonValue::object(sql::JsonObject::from_unsorted(call)));
    return answer ? *answer : answer.error().message();
  }

  orvanta::testing::ScratchDir scratch_;
  std::string workdir_;
};

std::string result(const char* exit_code, const std::string& stderr_text, const std::string& stdout_text,
                   bool timed_out, bool truncated) {
  return std::string(R"({"exit_code":)") + exit_code + R"(,"stderr":")" + stderr_text + R"(","stdout":")" +
         stdout_text + R"(","timed_out":)" + (timed_out ? "true" : "false") +
         R"(,"truncated":)" + (truncated ? "true" : "false") + "}";
}

TEST_F(RunCommand, ProgramsMustBeBareAllowlistedNames) {
  const auto printf_only = tool({"printf"});
  const std::string bare =
      "tool run_command failed: program must be a bare basename (no path separator, no '..', no whitespace, and "
      "not a .bat/.cmd/.com/script wrapper)";
  struct Case {
    const char* arguments;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"program":"a/b"})", bare},
      {R"({"program":"..x"})", bare},
      {R"({"program":"a b"})", bare},
      {R"({"program":"x.BAT.."})", bare},
      {R"({"program":"/usr/bin/printf"})", bare},
      {R"({"program":"ls"})", R"(tool run_command failed: program "ls" not in allowlist; allowed programs: ["printf"])"},
      {R"({"program":"PRINTF"})",
       R"(tool run_command failed: program "PRINTF" not in allowlist; allowed programs: ["printf"])"},
      {R"({"args":["x"]})", "bad arguments for run_command: missing string 'program'"},
      {R"({"program":["printf"]})", "bad arguments for run_command: missing string 'program'"},
      {R"({"program":"printf","args":5})",
       R"(bad arguments for run_command: 'args' must be an array of strings (e.g. ["test", "--release"]) or a )"
       R"(single string split on whitespace into literal tokens (e.g. "test --release"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_of(*printf_only, c.arguments), c.answer) << c.arguments;
}

TEST_F(RunCommand, ArgumentFormsGiveTheVectorTheChildSees) {
  struct Case {
    const char* arguments;
    std::string stdout_text;  // printf '<%s>' over the arguments after the format
  };
  const Case cases[] = {
      {R"({"args":["<%s>","a b","c"]})", "<a b><c>"},
      {R"({"args":"<%s>  a \u00a0b"})", "<a><b>"},                     // runs of Unicode white space
      {R"({"args":" [\"<%s>\", \"a b\"] "})", "<a b>"},                // a JSON array inside the string
      {R"({"args":"<%s> ; rm -rf /"})", "<;><rm><-rf></>"},             // no shell
      {R"({"args":["<%s>","$HOME","*"]})", "<$HOME><*>"},
  };
  const auto printf_only = tool({"printf"});
  for (const Case& c : cases) {
    std::string arguments = c.arguments;
    arguments.insert(1, R"("program":"printf",)");
    EXPECT_EQ(answer_of(*printf_only, arguments), result("0", "", c.stdout_text, false, false)) << c.arguments;
  }
}

TEST(ParseCommandArgs, FormsAndRefusals) {
  using Args = std::vector<std::string>;
  const std::string malformed =
      R"(bad arguments for run_command: 'args' looks like a malformed JSON array; send a real array of strings, )"
      R"(e.g. ["test", "--release"])";
  const std::string every =
      R"(bad arguments for run_command: every element of the 'args' array must be a string, e.g. ["test", "--release"])";
  struct Case {
    const char* arguments;
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {R"({"args":["a b","c"]})", {"a b", "c"}, ""},
      {R"({"args":"a  b"})", {"a", "b"}, ""},
      {R"({"args":"[\"a b\"]"})", {"a b"}, ""},
      {R"({"args":"[]"})", {}, ""},
      {R"({})", {}, ""},
      {R"({"args":null})", {}, ""},
      {R"({"args":""})", {}, ""},
      {R"({"args":" \t\n "})", {}, ""},
      {R"([1,2])", {}, ""},
      {R"({"args":"[oops"})", {}, malformed},
      {R"({"args":"[\"a\", 1]"})", {}, malformed},
      {R"({"args":"[\"a\"] x"})", {}, malformed},
      {R"({"args":[1]})", {}, every},
      {R"({"args":["a",null]})", {}, every},
      {R"({"args":{"a":1}})", {}, "must be"},
      {R"({"args":true})", {}, "must be"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_command_args(json_of(c.arguments));
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.arguments << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.args) << c.arguments;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.arguments;
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << c.arguments;
    }
  }
}

TEST_F(RunCommand, ExitStatusesAndSignalsAnswerInKeyOrder) {
  EXPECT_EQ(shell("exit 3"), result("3", "", "", false, false));
  EXPECT_EQ(shell("printf 'a\\tb\"'; printf err >&2"), result("0", "err", "a\\tb\\\"", false, false));
  EXPECT_EQ(shell("kill -9 $$"), result("null", "", "", false, false));
  // Standard input is the null device: cat ends at once.
  EXPECT_EQ(answer_of(*tool({"cat"}), R"({"program":"cat"})"), result("0", "", "", false, false));
  // The child starts in the working directory.
  EXPECT_EQ(shell("pwd"), result("0", "", workdir_ + "\\n", false, false));
  // Output that is not UTF-8 arrives with replacement characters.
  EXPECT_EQ(shell("printf 'caf\\351'"), result("0", "", "caf\xEF\xBF\xBD", false, false));
}

TEST_F(RunCommand, ATimedOutChildIsKilledAndReaped) {
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(shell("exec sleep 30", 200), result("null", "", "", true, false));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  // A zero timeout kills at once.
  EXPECT_EQ(shell("exec sleep 30", 0), result("null", "", "", true, false));
  // The shell's output before the kill is kept.
  EXPECT_EQ(shell("echo started; exec sleep 30", 500), result("null", "", "started\\n", true, false));
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(RunCommand, ATokenLentToTheWaitKillsTheChildWhenItTrips) {
  auto token = std::make_shared<CancelToken>();
  const LentWaitToken lent(token);
  std::thread tripper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token->trip();
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(shell("exec sleep 30"), "tool run_command failed: the command was cancelled; the program was killed");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  tripper.join();
  // Tripped before the start: the child is killed at once.
  EXPECT_EQ(shell("exec sleep 30"), "tool run_command failed: the command was cancelled; the program was killed");
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(RunCommand, OutputPastTheCapIsDrainedAndDropped) {
  const auto head = tool({"head"});
  const sql::JsonValue answer =
      json_of(answer_of(*head, R"({"program":"head","args":["-c","1048577","/dev/zero"]})"));
  ASSERT_EQ(answer.kind(), sql::JsonValue::Kind::Object);
  EXPECT_EQ(llm::compact_json(*answer.as_object().find("exit_code")), "0");
  EXPECT_EQ(answer.as_object().find("stdout")->as_string(), std::string(kOutputCapBytes, '\0'));
  EXPECT_TRUE(answer.as_object().find("truncated")->as_bool());
  // Eight times the cap on each stream still runs to its end.
  EXPECT_EQ(llm::compact_json(*json_of(shell("head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2"))
                                   .as_object()
                                   .find("exit_code")),
            "0");
}

TEST_F(RunCommand, CredentialVariablesAreWithheld) {
  // ORVANTA_KEY is the database passphrase: it holds none of the credential
  // fragments, and every other variable the system reads a key from is
  // withheld by name as well.
  std::vector<std::string> withheld = {"MY_API_KEY", "db_password",      "GITHUB_TOKEN",
                                       "Some_Secret", "CARGO_TARGET_DIR", "aws_secret_access_key",
                                       "ORVANTA_KEY"};
  for (std::string_view name : kSecretEnvNames) withheld.emplace_back(name);
  for (const std::string& name : withheld) ::setenv(name.c_str(), "hidden-value", 1);
  ::setenv("TOKEN", "kept-value", 1);
  const sql::JsonValue answer = json_of(answer_of(*tool({"env"}), R"({"program":"env"})"));
  for (const std::string& name : withheld) ::unsetenv(name.c_str());
  ::unsetenv("TOKEN");
  const std::string listed = "\n" + answer.as_object().find("stdout")->as_string();
  EXPECT_EQ(listed.find("hidden-value"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\nTOKEN=kept-value\n"), std::string::npos);
  EXPECT_NE(listed.find("\nPATH=" + std::string(std::getenv("PATH")) + "\n"), std::string::npos);
}

TEST_F(RunCommand, ABackgroundProcessHoldingStdoutDelaysTheAnswerByAtMostTheGrace) {
  // The background sleep keeps standard output open; its pid arrives on
  // standard error, which it does not hold.
  const Clock::time_point start = Clock::now();
  const sql::JsonValue answer = json_of(shell("sleep 30 2>/dev/null & echo $! >&2"));
  const Clock::duration took = Clock::now() - start;
  ASSERT_EQ(answer.kind(), sql::JsonValue::Kind::Object);
  const pid_t background = std::atoi(answer.as_object().find("stderr")->as_string().c_str());
  if (background > 0) ::kill(background, SIGKILL);
  EXPECT_GT(background, 0);
  EXPECT_EQ(answer.as_object().find("stdout")->as_string(), "");
  EXPECT_EQ(llm::compact_json(*answer.as_object().find("exit_code")), "0");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(RunCommand, WhatTheCommandStartedEndsWithTheCallAndNoReaderOutlivesIt) {
  // Each script starts a sleeping grandchild and prints its pid on standard
  // error, which the grandchild does not hold.
  struct Case {
    const char* script;
    std::uint64_t timeout_ms;
    bool timed_out;
  };
  const Case cases[] = {
      {"sleep 30 2>/dev/null & echo $! >&2", kLongTimeoutMs, false},                // holds standard output
      {"sleep 30 >/dev/null 2>&1 & echo $! >&2", kLongTimeoutMs, false},            // holds no pipe
      {"sleep 30 2>/dev/null & echo $! >&2; exec sleep 30", 500, true},             // the timeout
  };
  const std::size_t threads_before = thread_count_before_a_call();
  for (const Case& c : cases) {
    const sql::JsonValue answer = json_of(shell(c.script, c.timeout_ms));
    ASSERT_EQ(answer.kind(), sql::JsonValue::Kind::Object) << c.script;
    EXPECT_EQ(answer.as_object().find("timed_out")->as_bool(), c.timed_out) << c.script;
    const pid_t grandchild = std::atoi(answer.as_object().find("stderr")->as_string().c_str());
    ASSERT_GT(grandchild, 0) << c.script;
    // SIGKILL is delivered on the target's way back to user space: it may
    // still show as running for a moment after the call.
    bool still_running = running(grandchild);
    for (int i = 0; i < 5000 && still_running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      still_running = running(grandchild);
    }
    EXPECT_FALSE(still_running) << c.script;
    const pid_t group = ::getpgid(grandchild);
    EXPECT_TRUE(group < 0 || group != ::getpgrp()) << c.script << ": the command ran in the caller's group";
    ::kill(grandchild, SIGKILL);  // should the test fail, leave nothing behind
    EXPECT_EQ(settled_thread_count(threads_before), threads_before) << c.script;
  }
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(RunCommand, AReaderHeldByAProcessThatLeftTheGroupStopsAtTheGrace) {
  // setsid puts the grandchild in a session of its own, out of reach of the
  // group kill; it keeps standard output open, and the call still returns
  // with both readers ended.
  const std::size_t threads_before = thread_count_before_a_call();
  const Clock::time_point start = Clock::now();
  const sql::JsonValue answer = json_of(shell("setsid sleep 30 2>/dev/null & echo $! >&2"));
  const Clock::duration took = Clock::now() - start;
  ASSERT_EQ(answer.kind(), sql::JsonValue::Kind::Object);
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  const pid_t escaped = std::atoi(answer.as_object().find("stderr")->as_string().c_str());
  if (escaped > 0) ::kill(escaped, SIGKILL);
  EXPECT_GT(escaped, 0);
  EXPECT_EQ(answer.as_object().find("stdout")->as_string(), "");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(RunCommand, ANulByteInAnArgumentFailsToSpawn) {
  EXPECT_EQ(answer_of(*tool({"printf"}), R"({"program":"printf","args":["a\u0000b"]})"),
            "tool run_command failed: spawn printf: nul byte found in provided data");
}

// PATH set (or unset) for one test, and put back.
class PathSetting {
 public:
  explicit PathSetting(const char* value) {
    if (const char* now = std::getenv("PATH")) saved_ = now;
    if (value == nullptr) {
      ::unsetenv("PATH");
    } else {
      ::setenv("PATH", value, 1);
    }
  }
  ~PathSetting() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathSetting(const PathSetting&) = delete;
  PathSetting& operator=(const PathSetting&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST_F(RunCommand, AProgramNotFoundNamesWhatWasSearched) {
  const std::string bin = workdir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  std::ofstream(bin + "/tool") << "#!/bin/sh\n";
  ASSERT_EQ(::chmod((bin + "/tool").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((workdir_ + "/loop").c_str(), (workdir_ + "/loop").c_str()), 0);
  const std::string long_name(256, 'a');
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    const char* path;  // nullptr: PATH unset
    std::string program;
    std::string answer;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "nope",
       "spawn nope: " + missing + R"(; searched the PATH folders ["/usr/bin", "/bin"])"},
      // The program is in bin under the working directory, reached only
      // through the relative entries.
      {"bin::.:/usr/bin", "tool",
       "spawn tool: " + missing +
           R"(; searched the PATH folders ["/usr/bin"]; relative PATH entries are never searched: )"
           R"(skipped ["bin", "", "."])"},
      {"", "tool",
       "spawn tool: " + missing + R"(; searched the PATH folders []; relative PATH entries are never )"
                                  R"(searched: skipped [""])"},
      {nullptr, "nope", "spawn nope: " + missing + R"(; PATH is not set; searched its default folders ["/bin", "/usr/bin"])"},
      {nullptr, "sh", ""},
      {"/usr/bin:/bin", long_name, "spawn " + long_name + ": File name too long (os error 36)"},
  };
  for (const Case& c : cases) {
    const PathSetting path(c.path);
    const std::string arguments = R"({"program":")" + c.program + R"("})";
    if (c.answer.empty()) {
      EXPECT_EQ(answer_of(*tool({c.program}), arguments).rfind(R"({"exit_code":)", 0), 0u) << c.program;
    } else {
      EXPECT_EQ(answer_of(*tool({c.program}), arguments), "tool run_command failed: " + c.answer)
          << (c.path ? c.path : "unset");
    }
  }
  const PathSetting path(workdir_.c_str());
  EXPECT_EQ(answer_of(*tool({"loop"}), R"({"program":"loop"})"),
            "tool run_command failed: spawn loop: Too many levels of symbolic links (os error 40)");
}

TEST_F(RunCommand, AWorkingDirectoryThatCannotBeEnteredIsNamed) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& dir);
    std::string error;
  };
  const Case cases[] = {
      {"removed", [](const std::string& dir) { ASSERT_EQ(::rmdir(dir.c_str()), 0); },
       "No such file or directory (os error 2)"},
      {"replaced by a file",
       [](const std::string& dir) {
         ASSERT_EQ(::rmdir(dir.c_str()), 0);
         std::ofstream(dir) << "x";
       },
       "Not a directory (os error 20)"},
      {"not searchable", [](const std::string& dir) { ASSERT_EQ(::chmod(dir.c_str(), 0600), 0); },
       "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    // Searching needs no permission when the effective user is root.
    if (std::string_view(c.name) == "not searchable" && ::geteuid() == 0) continue;
    const std::string dir = workdir_ + "/" + std::to_string(&c - cases);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    auto built = make_run_command_tool({"true"}, dir, kLongTimeoutMs);
    ASSERT_TRUE(built.has_value());
    c.spoil(dir);
    EXPECT_EQ(answer_of(**built, R"({"program":"true"})"),
              "tool run_command failed: spawn true: the working directory " + dir +
                  " cannot be entered (moved, removed or made unsearchable since the tools were built?): " +
                  c.error)
        << c.name;
    ::chmod(dir.c_str(), 0700);
  }
}

TEST_F(RunCommand, TheChildInheritsNoOtherDescriptorAndDefaultSignals) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  const std::string probe =
      "for fd in " + std::to_string(leaked) + " 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done; "
      "echo checked";
  EXPECT_EQ(shell(probe), result("0", "", "checked\\n", false, false));
  ::close(leaked);

  // An ignored or blocked signal of the parent is back to its default in the child.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, previous_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
  EXPECT_EQ(shell("kill -PIPE $$; exit 0"), result("null", "", "", false, false));
  EXPECT_EQ(shell("kill -TERM $$; exit 0"), result("null", "", "", false, false));
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// With SIGCHLD ignored the kernel reaps the child as it ends and its status
// is gone: the call says the program ran, with its output, rather than that
// waiting failed (a model would run the command again).
TEST_F(RunCommand, AStatusTheKernelDiscardedIsSaidToBeLostWithTheOutput) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  EXPECT_EQ(shell("echo ran; echo warned >&2; exit 3"),
            "tool run_command failed: the program ran; its exit status is lost because SIGCHLD is ignored in this "
            "process; its output: " + result("null", "warned\\n", "ran\\n", false, false));
  // A timeout needs no status: the tool killed the program itself.
  EXPECT_EQ(shell("echo started; exec sleep 30", 300), result("null", "", "started\\n", true, false));
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(shell("exit 3"), result("3", "", "", false, false));
}

TEST_F(RunCommand, BuildingChecksTheWorkdirAndTheNamesAndDropsDuplicates) {
  auto refused_dir = make_run_command_tool({"sh"}, workdir_ + "/nowhere", 5);
  ASSERT_FALSE(refused_dir.has_value());
  EXPECT_EQ(refused_dir.error().message(), "tool run_command failed: working dir " + workdir_ +
                                               "/nowhere is not resolvable: No such file or directory (os error 2)");
  auto refused_name = make_run_command_tool({"sh", "bin/sh"}, workdir_, 5);
  ASSERT_FALSE(refused_name.has_value());
  EXPECT_EQ(refused_name.error().message(),
            R"(tool run_command failed: allowed program "bin/sh" must be a bare basename)");

  auto built = make_run_command_tool({"sh", "printf", "sh"}, workdir_ + "/.", 1500);
  ASSERT_TRUE(built.has_value());
  const ToolPermissions p = (*built)->permissions();
  ASSERT_TRUE(p.exec.has_value());
  EXPECT_EQ(p.exec->programs, (std::vector<std::string>{"sh", "printf"}));
  EXPECT_EQ(p.exec->working_dir, std::filesystem::path(workdir_));
  EXPECT_EQ(p.exec->timeout_ms, 1500u);
  EXPECT_FALSE(p.filesystem.has_value());
  EXPECT_FALSE(p.network.has_value());
  EXPECT_TRUE(has_side_effects("run_command", p));
  EXPECT_EQ(answer_of(**built, R"({"program":"ls"})"),
            R"(tool run_command failed: program "ls" not in allowlist; allowed programs: ["sh", "printf"])");

  const llm::ToolSpec spec = (*built)->spec();
  EXPECT_EQ(spec.name, "run_command");
  EXPECT_EQ(spec.description, "Run an allowlisted program (argument vector, no shell) in the working directory " +
                                  workdir_ +
                                  " and capture its output. The program already starts in that directory. Not an "
                                  "OS sandbox: that path is only the starting directory (the program may cd "
                                  "elsewhere, open absolute paths, or fork).");
  const sql::JsonValue& args = *spec.input_schema.as_object().find("properties")->as_object().find("args");
  EXPECT_EQ(args.as_object().find("description")->as_string().size(), 430u);
  EXPECT_EQ(llm::compact_json(*args.as_object().find("type")), R"(["array","string"])");
  EXPECT_EQ(llm::compact_json(*spec.input_schema.as_object().find("required")), R"(["program"])");
}

}  // namespace run_command_test
}  // namespace orvanta::ai
