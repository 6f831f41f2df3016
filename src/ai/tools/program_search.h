// Finding the file a bare program name stands for, the way a shell searches
// PATH but in the calling process and over absolute folders only.
//
// Layer: ai (tools), POSIX. The command tool's child changes to its working
// directory before it runs the program; a search made there, through an
// empty, "." or relative entry, would run a file from that directory (one an
// agent may have written) in place of the allowlisted program. Searching only
// absolute folders gives the same file wherever the search runs, so the
// result still holds when the child starts elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvanta::ai {

// What execvp searches when PATH is not set.
inline constexpr std::string_view kDefaultProgramSearchPath = "/bin:/usr/bin";

// The value of `name` among "NAME=value" entries; none when it is absent.
std::optional<std::string_view> environment_value(const std::vector<std::string>& environment, std::string_view name);

// The entries of a colon-separated PATH value, in order: the absolute
// folders searched, and the empty and relative entries skipped.
struct SearchFolders {
  std::vector<std::string_view> searched;
  std::vector<std::string_view> skipped;
};
SearchFolders search_folders(std::string_view search_path);

// The path of the first regular file named `program` that the effective ids
// may execute, in the absolute folders of `search_path` (a colon-separated
// PATH value), in order; empty and relative entries are skipped. Otherwise
// the errno value execvp would give: ENAMETOOLONG for a name longer than a
// file name may be; EACCES when a file of that name was found but none that
// may be run; ENOENT when none was found; and any other failure to look a
// candidate up (ELOOP for a link loop, ENAMETOOLONG for a path too long)
// ends the search with its own error.
Result<std::string, int> find_program(std::string_view program, std::string_view search_path);

}  // namespace orvanta::ai
