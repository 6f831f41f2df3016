// ShellState: the settings that decide how the shell prints results and where
// it writes them, and OutputMode, the five result layouts.
//
// Layer: cli. One state exists per run of the shell; the loop that runs owns
// it and lends it to the formatter and the statement executors. The open
// database and its connection are not part of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::cli {

enum class OutputMode : std::uint8_t { Box, Table, Csv, Json, Line };

// "box", "table", "csv", "json", "line".
std::string_view output_mode_name(OutputMode mode) noexcept;
// The mode named exactly (lower case, untrimmed) by `name`, or none.
std::optional<OutputMode> parse_output_mode(std::string_view name) noexcept;

// A file opened for results in place of standard output; closed on release.
class OutputFile {
 public:
  explicit OutputFile(int fd) noexcept : fd_(fd) {}
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

struct ShellState {
  std::string null_value = "NULL";     // shown for SQL NULL
  std::vector<std::uint64_t> widths;   // fixed grid column widths, padding included; 0 = free
  std::vector<std::string> read_stack; // files being read by nested script runs, innermost last
  std::optional<OutputFile> output;    // none: standard output
  bool headers = true;
  bool timer = false;
  bool changes = false;  // report affected-row counts
  bool color = false;    // error labels in colour (interactive runs only)
  OutputMode mode = OutputMode::Box;
};

}  // namespace orvanta::cli
