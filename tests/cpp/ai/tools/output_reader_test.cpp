// The child-output readers over a real child: `sh -c` started with
// posix_spawn, its standard output and error on two pipes, one reader thread
// each, both messages collected from one channel.
#include "ai/tools/output_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

extern char** environ;

namespace orvanta::ai {
namespace {

struct ChildRun {
  CapturedOutput out;  // stream 0
  CapturedOutput err;  // stream 1
  int wait_status = -1;
};

// Runs `sh -c script` with both output streams captured under `cap` bytes each.
ChildRun run_captured(const std::string& script, std::size_t cap) {
  ChildRun run;
  std::array<int, 2> out_pipe{}, err_pipe{};
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0 || pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::string sh = "/bin/sh", dash_c = "-c", body = script;
  char* argv[] = {sh.data(), dash_c.data(), body.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    return run;
  }

  CaptureChannel channel;
  auto readers = OutputReaders::create();
  if (!readers) {
    ADD_FAILURE() << "no stop event: " << readers.error();
    return run;
  }
  readers->start(out_pipe[0], cap, 0, channel.sender());
  readers->start(err_pipe[0], cap, 1, channel.sender());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 2; ++i) {
    CaptureChannel::Received received = channel.receive_until(deadline);
    if (received.status != CaptureChannel::Received::Status::Message) {
      ADD_FAILURE() << "a reader sent nothing";
      break;
    }
    (received.output.stream == 0 ? run.out : run.err) = std::move(received.output);
  }
  EXPECT_EQ(channel.receive_until(deadline).status, CaptureChannel::Received::Status::Closed);
  readers->stop_and_join();
  while (waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

void expect_clean_exit(const ChildRun& run) {
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "the child did not run to its end";
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
}

TEST(OutputReader, MoreThanTheCapIsReadToItsEndAndCutAtTheCap) {
  // 200,000 bytes on standard output (many pipe buffers) written by the shell
  // itself, so a reader that stopped early would kill it with SIGPIPE; then a
  // line on standard error that only appears once it got past the flood.
  const ChildRun run = run_captured("printf '%0200000d' 0; echo done >&2", 1000);
  expect_clean_exit(run);
  EXPECT_EQ(run.out.stream, 0);
  EXPECT_EQ(run.out.bytes, std::string(1000, '0'));
  EXPECT_TRUE(run.out.truncated);
  EXPECT_EQ(run.err.stream, 1);
  EXPECT_EQ(run.err.bytes, "done\n");
  EXPECT_FALSE(run.err.truncated);
}

TEST(OutputReader, TruncationIsSetOnlyWhenMoreThanTheCapArrives) {
  struct Case {
    const char* script;
    std::size_t cap;
    std::string out;
    bool truncated;
  };
  const Case cases[] = {
      {"printf 12345", 5, "12345", false},          // exactly the cap
      {"printf 123456", 5, "12345", true},          // one byte more
      {"printf 123; sleep 0.05; printf 456", 5, "12345", true},  // over in the second chunk
      {"true", 5, "", false},                       // nothing written
      {"printf abc", 0, "", true},                  // a zero cap keeps nothing
  };
  for (const Case& c : cases) {
    const ChildRun run = run_captured(c.script, c.cap);
    expect_clean_exit(run);
    EXPECT_EQ(run.out.bytes, c.out) << c.script;
    EXPECT_EQ(run.out.truncated, c.truncated) << c.script;
  }
}

TEST(OutputReader, BothStreamsArriveOnOneChannelWithTheirNumbers) {
  const ChildRun run = run_captured("printf out; printf err >&2", 64);
  expect_clean_exit(run);
  EXPECT_EQ(run.out.stream, 0);
  EXPECT_EQ(run.out.bytes, "out");
  EXPECT_EQ(run.err.stream, 1);
  EXPECT_EQ(run.err.bytes, "err");
}

TEST(OutputReader, AStoppedReaderEndsWhileItsPipeIsStillHeldOpen) {
  // The write end stays open here, as a process that left the child's group
  // would keep it: the reader ends at its stop with what it read so far.
  std::array<int, 2> held{};
  ASSERT_EQ(pipe2(held.data(), O_CLOEXEC), 0);
  ASSERT_EQ(::write(held[1], "part", 4), 4);
  CaptureChannel channel;
  auto readers = OutputReaders::create();
  ASSERT_TRUE(readers.has_value());
  readers->start(held[0], 64, 0, channel.sender());
  // The reader owns the read end until it ends; once the pipe is empty it
  // has taken the bytes and waits for more.
  int pending = 4;
  for (int i = 0; i < 10000 && pending > 0; ++i) {
    ASSERT_EQ(::ioctl(held[0], FIONREAD, &pending), 0);
    if (pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(channel.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)).status,
            CaptureChannel::Received::Status::TimedOut);
  readers->stop_and_join();
  const auto stopped = channel.receive_until(std::chrono::steady_clock::now());
  ASSERT_EQ(stopped.status, CaptureChannel::Received::Status::Message);
  EXPECT_EQ(stopped.output.bytes, "part");
  EXPECT_FALSE(stopped.output.truncated);
  ::close(held[1]);
}

TEST(CaptureChannel, WaitsUntilTheDeadlineWhileASenderIsOpen) {
  CaptureChannel channel;
  CaptureChannel::Sender sender = channel.sender();
  EXPECT_EQ(channel.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)).status,
            CaptureChannel::Received::Status::TimedOut);
  std::move(sender).send(CapturedOutput{1, "x", false});
  const auto received = channel.receive_until(std::chrono::steady_clock::now());
  EXPECT_EQ(received.status, CaptureChannel::Received::Status::Message);
  EXPECT_EQ(received.output.bytes, "x");
  EXPECT_EQ(channel.receive_until(std::chrono::steady_clock::now()).status,
            CaptureChannel::Received::Status::Closed);
}

}  // namespace
}  // namespace orvanta::ai
