// FrameReader: cuts a byte stream (standard input) into newline-delimited
// frames of at most a frame limit.
//
// Layer: mcp (server/stdio). Reads with read(2) into a buffer that starts at
// min(limit, 64 KiB) bytes (a pipe's whole default capacity, so that one read
// takes what a client wrote at once) and grows as a frame needs it, up to the
// limit plus the newline; a frame's bytes are handed out as a view that
// stays valid until the next call.
//
// Requests carry atom texts and payloads that a later forget must not find
// anywhere in the process: every byte read is zeroed once consumed (the
// frame handed out, at the next call), where moving the unread bytes to the
// front leaves a copy behind, and in every block the buffer gives up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret_buffer.h"

namespace orvanta::mcp {

class FrameReader {
 public:
  FrameReader(int fd, std::uint64_t frame_limit);

  // The next frame without its newline; none at the end of input between
  // frames, and once the token lent to the thread's waits trips (looked at
  // every kWaitSliceMs while waiting for input). Errors: "stdio frame exceeds {limit} bytes", "stdio frame ended
  // before newline delimiter", or the read error's text.
  Result<std::optional<std::string_view>, std::string> next();

  // True when the buffer holds a newline, so that next() answers without
  // reading; false when next() would read (and may wait for input).
  bool holds_frame();

  // Whether next() ended on the lent token rather than at the end of input.
  bool cancelled() const noexcept { return cancelled_; }

 private:
  char* bytes() noexcept { return reinterpret_cast<char*>(buffer_.data()); }
  // Zeroes the frame handed out last.
  void wipe_consumed() noexcept;
  // Reads once more into the free tail of the buffer (moving the unread bytes
  // to its front, growing it when full); false at the end of input.
  Result<bool, std::string> fill();

  int fd_;
  std::uint64_t limit_;
  SecretBuffer buffer_;
  std::size_t consumed_ = 0;  // first byte of the frame handed out last, zeroed up to begin_
  std::size_t begin_ = 0;    // first byte not yet handed out
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no newline
  bool cancelled_ = false;
};

}  // namespace orvanta::mcp
