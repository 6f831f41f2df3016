// The frame reader over a real pipe with a small frame limit: frames split
// across reads and packed into one, the limit itself and one byte past it,
// and input that ends inside a frame.
#include "mcp/server/stdio/frame_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace orvanta::mcp
