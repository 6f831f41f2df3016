// Standard output of a connection whose client closed its read end: a write
// fails, the port stops, and the process is not ended by SIGPIPE, whether
// the writing thread blocks the signal around each frame (the caller's
// thread) or for its whole life (the threads a connection starts). The test
// binary keeps SIGPIPE's default action, which ends the process.
#include "mcp/server/stdio/stdio_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace orvanta::mcp {
namespace {

bool sigpipe_blocked_here() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

TEST(StdioOutput, WriteToAClosedPipeFailsWithoutEndingTheProcess) {
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default action";
  for (const bool kept_blocked : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    InFlightTable in_flight;
    std::atomic<bool> stop{false};
    StdioOutput output(fds[1], in_flight, stop);
    bool first = true, second = true, blocked_after = false;
    std::thread writer([&] {
      if (kept_blocked) keep_sigpipe_blocked();
      OutgoingFrame frame;
      frame.bytes = R"({"jsonrpc":"2.0","id":1,"result":{}})";
      first = output.write(frame);
      frame.bytes = "{}";
      second = output.write(frame);
      blocked_after = sigpipe_blocked_here();
    });
    writer.join();
    close(fds[1]);
    EXPECT_FALSE(first) << kept_blocked;
    EXPECT_FALSE(second) << kept_blocked;
    EXPECT_TRUE(stop.load()) << kept_blocked;
    // A mask changed for one frame is restored after it.
    EXPECT_EQ(blocked_after, kept_blocked);
  }
}

}  // namespace
}  // namespace orvanta::mcp
