#include "mcp/server/stdio/frame_reader.h"

#include <fmt/core.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "common/io_error.h"
#include "common/wait_cancel.h"
#include "core/descriptor_io.h"

namespace orvanta::mcp {

namespace {

constexpr std::size_t kStartSize = 65536;

// With a token lent to this thread's waits: waits for input in slices,
// false once the token trips. Without one the read itself waits.
bool await_input(int fd) {
  if (lent_wait_token() == nullptr) return true;
  for (;;) {
    if (wait_cancelled()) return false;
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, kWaitSliceMs);
    // Readable, at its end, or failing: the read says which.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

}  // namespace

FrameReader::FrameReader(int fd, std::uint64_t frame_limit) : fd_(fd), limit_(frame_limit) {
  buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(frame_limit, kStartSize)));
}

void FrameReader::wipe_consumed() noexcept {
  secure_zero(bytes() + consumed_, begin_ - consumed_);
  consumed_ = begin_;
}

Result<std::optional<std::string_view>, std::string> FrameReader::next() {
  wipe_consumed();
  for (;;) {
    const char* from = bytes() + begin_ + scanned_;
    const void* newline = std::memchr(from, '\n', end_ - begin_ - scanned_);
    if (newline != nullptr) {
      const std::size_t at =
          static_cast<std::size_t>(static_cast<const char*>(newline) - bytes());
      if (at - begin_ > limit_) break;
      const std::string_view frame(bytes() + begin_, at - begin_);
      begin_ = at + 1;
      scanned_ = 0;
      return frame;
    }
    scanned_ = end_ - begin_;
    if (scanned_ > limit_) break;
    const bool more = ORV_TRY(fill());
    if (!more) {
      if (begin_ == end_ || cancelled_) return std::nullopt;
      return std::unexpected(std::string("stdio frame ended before newline delimiter"));
    }
  }
  return std::unexpected(fmt::format("stdio frame exceeds {} bytes", limit_));
}

bool FrameReader::holds_frame() {
  const char* from = bytes() + begin_ + scanned_;
  const void* newline = std::memchr(from, '\n', end_ - begin_ - scanned_);
  if (newline == nullptr) {
    scanned_ = end_ - begin_;
    return false;
  }
  // next() finds the newline again at once.
  scanned_ = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes()) - begin_;
  return true;
}

Result<bool, std::string> FrameReader::fill() {
  wipe_consumed();
  if (begin_ > 0) {
    const std::size_t unread = end_ - begin_;
    std::memmove(bytes(), bytes() + begin_, unread);
    // The moved bytes' old places past the new end.
    secure_zero(bytes() + std::max(unread, begin_), end_ - std::max(unread, begin_));
    end_ = unread;
    begin_ = consumed_ = 0;
  }
  if (end_ == buffer_.size()) {
    // Room for the largest frame and its newline; a frame longer than that
    // is refused once the limit is passed, so the buffer never grows beyond.
    const std::uint64_t most = limit_ + 1;
    const std::uint64_t grown =
        std::min<std::uint64_t>(std::max<std::uint64_t>(buffer_.size() * 2, 1), most);
    buffer_.resize(static_cast<std::size_t>(grown));  // wipes the block it leaves
  }
  if (!await_input(fd_)) {
    cancelled_ = true;
    return false;
  }
  auto* tail = reinterpret_cast<std::uint8_t*>(buffer_.data()) + end_;
  auto got = read_some(fd_, std::span(tail, buffer_.size() - end_));
  if (!got) return std::unexpected(got.error().display());
  end_ += *got;
  return *got > 0;
}

}  // namespace orvanta::mcp
