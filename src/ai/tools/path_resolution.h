// Confinement of the file tools' paths to their allowed roots: every path a
// model names is resolved, symbolic links followed, to a canonical path that
// must lie inside one of the roots.
//
// Layer: ai (tools). Roots are canonical paths (absolute, no link, no "." or
// ".." component), in the order given. Resolution gives the answers and the
// messages; the tools then open the canonical result beneath the roots
// (beneath_open.h), so a directory or final component swapped for a link in
// between cannot lead the open outside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool.h"
#include "common/result.h"

namespace orvanta::ai {

using RootList = std::vector<std::string>;

// POSIX path components: a leading "/" is the root; repeated and trailing
// separators and "." components other than a leading one are skipped.
enum class ComponentKind : std::uint8_t { Root, Current, Parent, Normal };
struct PathComponent {
  ComponentKind kind;
  std::string_view text;  // the component as written ("/" for the root)
};
std::vector<PathComponent> path_components(std::string_view path);

// A path holding a NUL byte would be cut short by every C call: it names
// nothing that exists.
inline bool has_nul_byte(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// realpath: every link, "." and ".." resolved; the path must exist. The error
// is an errno value.
Result<std::string, int> canonical_path(const std::string& path);

// True when the components of `path` begin with all those of `root`
// (/a/b is inside /a and inside itself, /a/bc is not inside /a/b).
bool path_within_root(std::string_view path, std::string_view root);

// ["/r1", "/r2"]: each path double-quoted with quotes, backslashes and control
// bytes escaped, separated by ", ".
std::string format_path_list(const RootList& paths);

// BadArguments "path must name a file (it was empty or only '.'/'..')" when
// the path has no normal component.
Result<void, ToolError> require_named_component(std::string_view path, std::string_view tool);

// An absolute path is its own one candidate; a relative one gives one per
// root, joined to it, in root order.
std::vector<std::string> candidate_paths(std::string_view path, const RootList& roots);

// The canonical path of the first candidate that exists and lies inside a
// root. Failed "path outside allowed roots" when a candidate resolved only
// outside them, else Failed "{path} did not resolve inside an allowed root;
// give an absolute path or one relative to {roots}".
Result<std::string, ToolError> resolve_existing_path(std::string_view path, const RootList& roots,
                                                     std::string_view tool);

// Where a file named by `path` is to be written: the candidate's canonical
// parent (which must exist) joined with the path's last component, followed
// to its end when that is a link. The last component must be a normal one
// (BadArguments "path must end in a normal file name"). Errors as above.
Result<std::string, ToolError> resolve_write_target(std::string_view path, const RootList& roots,
                                                    std::string_view tool);

}  // namespace orvanta::ai
