// The shell's command line: "orvanta [OPTIONS] <DATABASE> [SQL]".
//
// Layer: cli. Every value is taken as text; the output mode and the header
// switch are checked by the shell, not here, and a missing database path is
// reported by the shell too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/secret_buffer.h"

namespace orvanta::cli {

struct ShellOptions {
  std::optional<std::string> database;
  std::optional<std::string> sql;
  bool create = false;
  std::optional<SecretBuffer> passphrase;
  std::string mode = "box";
  std::string header = "on";
  std::string null_value = "NULL";
  bool no_color = false;
  std::optional<std::string> init;
  std::optional<std::string> cmd;
};

// Parses `argv` (the program name first; its final path component names the
// program in the parser's texts). When the parser ends the run itself, its
// text has been written (help and version to standard output, errors with the
// usage line to standard error) and the error holds the exit code: 0 after
// help or version, 2 after any parse error.
Result<ShellOptions, int> parse_shell_options(const std::vector<std::string>& argv);

}  // namespace orvanta::cli
