// The dot-commands that decide where input comes from and where results go:
// .read runs a file of statements and dot-commands, .output sends results to
// a file or back to standard output, .width fixes grid column widths.
//
// Layer: cli.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/dot_command.h"

namespace orvanta::cli {

// At most this many files are read at once, the outermost included; it also
// bounds the recursion of nested .read commands.
inline constexpr std::size_t kMaxReadNesting = 32;

DotCommandResult read_command(const std::vector<std::string>& args, ShellContext& shell,
                              MessageWriter& writer);
bool output_command(const std::vector<std::string>& args, ShellState& state, MessageWriter& writer);
bool width_command(const std::vector<std::string>& args, ShellState& state, MessageWriter& writer);

// Writes `text` and a line break to the output file, or to `writer` when none
// is open; a failure is reported on `writer` and answers false.
bool print_block(const ShellState& state, MessageWriter& writer, std::string_view text);

}  // namespace orvanta::cli
