// Standard output of a connection. A client that closed its read end: a
// write fails, the port stops, and the process is not ended by SIGPIPE,
// whether the writing thread blocks the signal around each frame, for its
// whole life (the threads a connection starts) or for a scope (the thread
// that called serve_stdio). The test binary keeps SIGPIPE's default action,
// which ends the process. Held frames: their order beside written ones, and
// a flush with nothing held that must not wait behind a stalled write.
#include "mcp/server/stdio/stdio_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace orvanta::mcp {
namespace {

bool sigpipe_blocked_here() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

OutgoingFrame frame_of(std::string bytes) {
  OutgoingFrame frame;
  frame.bytes = std::move(bytes);
  return frame;
}

enum class Blocking { PerFrame, ForLife, Scoped };

TEST(StdioOutput, WriteToAClosedPipeFailsWithoutEndingTheProcess) {
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default action";
  for (const Blocking blocking : {Blocking::PerFrame, Blocking::ForLife, Blocking::Scoped}) {
    for (const bool held : {false, true}) {
      const int label = static_cast<int>(blocking) * 2 + (held ? 1 : 0);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      close(fds[0]);
      InFlightTable in_flight;
      std::atomic<bool> stop{false};
      StdioOutput output(fds[1], in_flight, stop);
      bool first = true, second = true, blocked_after = false;
      std::thread writer([&] {
        if (blocking == Blocking::ForLife) keep_sigpipe_blocked();
        {
          std::optional<ScopedSigpipeBlock> scope;
          if (blocking == Blocking::Scoped) scope.emplace();
          OutgoingFrame frame = frame_of(R"({"jsonrpc":"2.0","id":1,"result":{}})");
          if (held) {
            first = output.hold(frame) && output.flush();
          } else {
            first = output.write(frame);
          }
          frame = frame_of("{}");
          second = held ? output.hold(frame) : output.write(frame);
        }  // a scope unblocks SIGPIPE here: one left pending would end the process
        blocked_after = sigpipe_blocked_here();
      });
      writer.join();
      close(fds[1]);
      EXPECT_FALSE(first) << label;
      EXPECT_FALSE(second) << label;
      EXPECT_TRUE(stop.load()) << label;
      // A mask changed for one frame or a scope is restored after it.
      EXPECT_EQ(blocked_after, blocking == Blocking::ForLife) << label;
    }
  }
}

// Bytes waiting in the pipe behind `fd`.
int waiting(int fd) {
  int count = 0;
  EXPECT_EQ(ioctl(fd, FIONREAD, &count), 0);
  return count;
}

std::string read_waiting(int fd) {
  std::string bytes(static_cast<std::size_t>(waiting(fd)), '\0');
  if (!bytes.empty()) {
    EXPECT_EQ(read(fd, bytes.data(), bytes.size()), std::ssize(bytes));
  }
  return bytes;
}

TEST(StdioOutput, HeldFramesLeaveInOrderBeforeAnyLaterFrame) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  InFlightTable in_flight;
  std::atomic<bool> stop{false};
  StdioOutput output(fds[1], in_flight, stop);
  const RequestId one(RequestId::Form::Number, "1");
  OutgoingFrame frame = frame_of("a");
  frame.id = one;
  frame.entry = in_flight.insert(one, true);
  ASSERT_TRUE(output.hold(frame));
  // Its place in the output is fixed: the id is free for the client again.
  EXPECT_FALSE(in_flight.contains(one));
  frame = frame_of("b");
  ASSERT_TRUE(output.hold(frame));
  EXPECT_EQ(read_waiting(fds[0]), "");
  frame = frame_of("c");
  ASSERT_TRUE(output.write(frame));
  EXPECT_EQ(read_waiting(fds[0]), "a\nb\nc\n");
  frame = frame_of("d");
  ASSERT_TRUE(output.hold(frame));
  ASSERT_TRUE(output.flush());
  ASSERT_TRUE(output.flush());
  EXPECT_EQ(read_waiting(fds[0]), "d\n");
  // Past the bound the held frames are written without a flush.
  const std::string big(40000, 'x');
  std::string expected;
  for (int n = 0; n < 2; ++n) {
    frame = frame_of(big);
    ASSERT_TRUE(output.hold(frame));
    expected += big + "\n";
  }
  EXPECT_EQ(read_waiting(fds[0]), expected);
  ASSERT_TRUE(output.flush());
  EXPECT_EQ(read_waiting(fds[0]), "");
  EXPECT_FALSE(stop.load());
  close(fds[0]);
  close(fds[1]);
}

// The reader flushes before every read; holding nothing it must not wait for
// the port while another thread's write is stalled on a full pipe, or it
// would stop reading requests (and cancellations) until the client reads.
TEST(StdioOutput, FlushHoldingNothingDoesNotWaitBehindAStalledWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  InFlightTable in_flight;
  std::atomic<bool> stop{false};
  StdioOutput output(fds[1], in_flight, stop);
  const std::string big(1 << 20, 'x');
  std::thread stalled([&] {
    OutgoingFrame frame = frame_of(big);
    EXPECT_TRUE(output.write(frame));
  });
  while (waiting(fds[0]) == 0) std::this_thread::yield();  // the write holds the port now
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    EXPECT_TRUE(output.flush());
    flushed = true;
  });
  // A guard against a hung test, not a measurement.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flushed && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(flushed.load());
  std::string drained;
  while (drained.size() < big.size() + 1) {
    char chunk[65536];
    const ssize_t got = read(fds[0], chunk, sizeof chunk);
    ASSERT_GT(got, 0);
    drained.append(chunk, static_cast<std::size_t>(got));
  }
  stalled.join();
  flusher.join();
  EXPECT_EQ(drained, big + "\n");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace orvanta::mcp
