// Where dot-commands write their messages: standard output in both loops, or
// a buffer in memory when a caller wants to collect them first.
//
// Layer: cli.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace orvanta::cli {

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // Writes `text` whole, or answers why it could not.
  virtual Result<void, std::error_code> write(std::string_view text) = 0;
};

// Writes to a file descriptor it does not own.
class FdWriter final : public MessageWriter {
 public:
  explicit FdWriter(int fd) noexcept : fd_(fd) {}
  Result<void, std::error_code> write(std::string_view text) override;

 private:
  int fd_;
};

// Keeps everything written, in order.
class CollectingWriter final : public MessageWriter {
 public:
  Result<void, std::error_code> write(std::string_view text) override {
    collected_ += text;
    return {};
  }
  const std::string& collected() const noexcept { return collected_; }

 private:
  std::string collected_;
};

}  // namespace orvanta::cli
