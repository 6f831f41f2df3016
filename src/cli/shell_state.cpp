/*
 * Converts output modes to and from their names through one table, and keeps each result file
 * descriptor with a single owner that closes it.
 */
#include "cli/shell_state.h"

#include <unistd.h>

#include <array>
#include <utility>

namespace orvanta::cli {

namespace {

// Indexed by the enumerator's value, so the order must match OutputMode: Csv is 2 and gives "csv".
constexpr std::array<std::string_view, 5> kModeNames = {"box", "table", "csv", "json", "line"};

}  // namespace

std::string_view output_mode_name(OutputMode mode) noexcept {
  return kModeNames[static_cast<std::size_t>(mode)];
}

std::optional<OutputMode> parse_output_mode(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<OutputMode>(i);
  }
  return std::nullopt;
}

// The source is left with -1, which its destructor does not close.
OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvanta::cli
