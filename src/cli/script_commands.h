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
#include "common/result.h"

namespace orvanta::cli {

// At most this many files are read at once, the outermost included; it also
// bounds the recursion of nested .read commands.
inline constexpr std::size_t kMaxReadNesting = 32;

DotCommandResult read_command(const std::vector<std::string>& args, ShellContext& shell,
                              MessageWriter& writer);
// .output [FILE]: results to FILE (none: to standard output again). A file
// of the open database is refused, and output stays where it was.
bool output_command(const std::vector<std::string>& args, DatabaseCore& database, ShellState& state,
                    MessageWriter& writer);
bool width_command(const std::vector<std::string>& args, ShellState& state, MessageWriter& writer);

// The whole file, which must be a regular file of at most 1 GiB holding
// UTF-8 text; else the reason it is not.
Result<std::string, std::string> read_text_file(const std::string& path);

// The lines of `text`: split at line feeds, a carriage return before one
// dropped, a last line without a line feed kept, none after a final one.
std::vector<std::string_view> split_lines(std::string_view text);

// Writes `text` and a line break to the output file, or to `writer` when none
// is open; a failure is reported on `writer` and answers false.
bool print_block(const ShellState& state, MessageWriter& writer, std::string_view text);

}  // namespace orvanta::cli
