// The frame reader over a real pipe with a small frame limit: frames split
// across reads and packed into one, the limit itself and one byte past it,
// input that ends inside a frame, and whether a frame waits in the buffer.
#include "mcp/server/stdio/frame_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <string>
#include <thread>
#include <vector>

#include "common/wait_cancel.h"

namespace orvanta::mcp {
namespace {

constexpr std::uint64_t kLimit = 512;

// Every frame the reader yields from the pieces written to the pipe, then
// "error: ..." or "end".
std::vector<std::string> frames_of(const std::vector<std::string>& writes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (const std::string& piece : writes) {
      EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    ::close(fds[1]);
  });
  FrameReader reader(fds[0], kLimit);
  std::vector<std::string> out;
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      out.push_back("error: " + frame.error());
      break;
    }
    if (!*frame) {
      out.push_back("end");
      break;
    }
    out.emplace_back(**frame);
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(FrameReader, FramesSplitAcrossWritesOrPackedTogether) {
  const std::string at_limit(kLimit, 'x');
  EXPECT_EQ(
      frames_of({"a\nb", "c\n", "\n", at_limit.substr(0, 100), at_limit.substr(100) + "\nd\n"}),
      (std::vector<std::string>{"a", "bc", "", at_limit, "d", "end"}));
}

TEST(FrameReader, OneBytePastTheLimitEndsTheInput) {
  const std::string over(kLimit + 1, 'x');
  EXPECT_EQ(frames_of({"ok\n", over + "\n"}),
            (std::vector<std::string>{"ok", "error: stdio frame exceeds 512 bytes"}));
  // Refused once the limit is passed, without waiting for a newline.
  EXPECT_EQ(frames_of({over}), (std::vector<std::string>{"error: stdio frame exceeds 512 bytes"}));
}

TEST(FrameReader, InputEndingInsideAFrameIsAnError) {
  EXPECT_EQ(frames_of({"a\n", "partial"}),
            (std::vector<std::string>{"a", "error: stdio frame ended before newline delimiter"}));
  EXPECT_EQ(frames_of({}), (std::vector<std::string>{"end"}));
}

TEST(FrameReader, ManyFramesThroughTheBufferKeepTheirBytes) {
  std::string input;
  std::vector<std::string> expected;
  for (int n = 0; n < 2000; ++n) {
    expected.push_back(
        std::string(static_cast<std::size_t>(n % 500), static_cast<char>('a' + n % 26)));
    input += expected.back() + "\n";
  }
  expected.push_back("end");
  std::vector<std::string> writes;
  for (std::size_t at = 0; at < input.size(); at += 777) writes.push_back(input.substr(at, 777));
  EXPECT_EQ(frames_of(writes), expected);
}

// holds_frame() never reads: it tells whether next() can answer from what
// was read, and leaves the frames next() hands out unchanged.
TEST(FrameReader, HoldsFrameTellsWhetherNextWouldRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto put = [&](std::string_view bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  FrameReader reader(fds[0], kLimit);
  const auto next = [&]() -> std::string {
    auto frame = reader.next();
    if (!frame) return "error: " + frame.error();
    return *frame ? std::string(**frame) : "end";
  };
  EXPECT_FALSE(reader.holds_frame());  // nothing read yet; a read here would block
  put("a\n\nb\nc");
  EXPECT_EQ(next(), "a");
  EXPECT_TRUE(reader.holds_frame());
  EXPECT_TRUE(reader.holds_frame());
  EXPECT_EQ(next(), "");
  EXPECT_TRUE(reader.holds_frame());
  EXPECT_EQ(next(), "b");
  EXPECT_FALSE(reader.holds_frame());  // "c" has no newline yet
  EXPECT_FALSE(reader.holds_frame());
  put("d\ne\n");
  EXPECT_FALSE(reader.holds_frame());  // not read yet
  EXPECT_EQ(next(), "cd");
  EXPECT_TRUE(reader.holds_frame());
  EXPECT_EQ(next(), "e");
  EXPECT_FALSE(reader.holds_frame());
  ::close(fds[1]);
  EXPECT_EQ(next(), "end");
  ::close(fds[0]);
}

TEST(FrameReader, ATokenLentToTheWaitEndsItLikeTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "a\nhalf", 6), 6);  // the writer stays open: no end of input
  auto token = std::make_shared<CancelToken>();
  const LentWaitToken lent(token);
  FrameReader reader(fds[0], kLimit);
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "a");
  std::thread tripper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token->trip();
  });
  auto stopped = reader.next();
  tripper.join();
  // The half frame read so far is no error: the caller stops, not the peer.
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_FALSE(stopped->has_value());
  EXPECT_TRUE(reader.cancelled());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvanta::mcp
