/*
 * Turns a path given to a tool into a canonical one that lies inside an allowed root, or into an
 * error. A relative path is tried beneath the roots in their order, an absolute one as it stands,
 * and the first candidate that resolves inside some root is the answer. Containment is judged on
 * the resolved path, so links and ".." count by where they lead. Nothing is opened here: the
 * result is a path string, true of the file system at the time of the lookup.
 */
#include "ai/tools/path_resolution.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/lossy_utf8.h"
#include "sql/value/value_debug.h"

namespace orvanta::ai {
namespace {

std::string join_path(std::string_view base, std::string_view relative) {
  std::string joined(base);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += relative;
  return joined;
}

// The path written back from its components without the last one; empty when
// there is none to drop.
std::string parent_of(const std::vector<PathComponent>& components) {
  // For "/srv/a/../b" this gives "/srv/a/..", for "/b" it gives "/". The ".." stays for realpath
  // to resolve, because "a" may be a link whose parent is elsewhere.
  std::string parent;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const PathComponent& c = components[i];
    if (c.kind == ComponentKind::Root) {
      parent = "/";
      continue;
    }
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += c.text;
  }
  return parent;
}

// lstat examines the link itself, not its target. Any failure answers false, so a file still to be
// created counts as no link.
bool is_symbolic_link(const std::string& path) {
  struct stat info {};
  return !has_nul_byte(path) && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool inside_any_root(std::string_view path, const RootList& roots) {
  for (const std::string& root : roots) {
    if (path_within_root(path, root)) return true;
  }
  return false;
}

ToolError path_resolution_error(bool resolved_outside, std::string_view path, const RootList& roots,
                                std::string_view tool) {
  // One candidate that resolved outside is enough for this message, even if the others did not
  // resolve at all.
  if (resolved_outside) return ToolError::failed(std::string(tool), "path outside allowed roots");
  return ToolError::failed(
      std::string(tool),
      fmt::format("{} did not resolve inside an allowed root; give an absolute path or one relative to {}",
                  path, format_path_list(roots)));
}

}  // namespace

// The texts are views into `path`, which must outlive the result. Repeated and trailing slashes
// vanish, and "." survives only at the front: "./a/./b/" gives ".", "a", "b". A ".." is kept,
// never folded with the name before it.
std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> components;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    components.push_back({ComponentKind::Root, path.substr(0, 1)});
  } else if (path.starts_with(".") && (path.size() == 1 || path[1] == '/')) {
    components.push_back({ComponentKind::Current, path.substr(0, 1)});
    pos = 1;
  }
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view text = path.substr(pos, end - pos);
    pos = end;
    if (text == ".") continue;
    components.push_back({text == ".." ? ComponentKind::Parent : ComponentKind::Normal, text});
  }
  return components;
}

Result<std::string, int> canonical_path(const std::string& path) {
  // c_str() would end at the NUL, and a shorter path than the one given would be resolved.
  if (has_nul_byte(path)) return std::unexpected(EINVAL);
  // realpath allocates the buffer with malloc, hence the free deleter. It fails unless the whole
  // path exists.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return std::unexpected(errno);
  return std::string(resolved.get());
}

// Compares whole components, so "/srv/data2" is not within "/srv/data", while a root is within
// itself. The test is purely textual and does not interpret "..", so pass it canonical paths.
bool path_within_root(std::string_view path, std::string_view root) {
  const std::vector<PathComponent> inner = path_components(path);
  const std::vector<PathComponent> outer = path_components(root);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (outer[i].kind != inner[i].kind || outer[i].text != inner[i].text) return false;
  }
  return true;
}

std::string format_path_list(const RootList& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    sql::append_debug_quoted(out, lossy_utf8_text(paths[i]));
  }
  out += ']';
  return out;
}

// One normal name anywhere is enough: "a/.." passes here, and the write path tests its last
// component separately.
Result<void, ToolError> require_named_component(std::string_view path, std::string_view tool) {
  for (const PathComponent& c : path_components(path)) {
    if (c.kind == ComponentKind::Normal) return {};
  }
  return std::unexpected(
      ToolError::bad_arguments(std::string(tool), "path must name a file (it was empty or only '.'/'..')"));
}

std::vector<std::string> candidate_paths(std::string_view path, const RootList& roots) {
  // An absolute path is its own single candidate; a relative one has none when there are no roots.
  if (path.starts_with("/")) return {std::string(path)};
  std::vector<std::string> candidates;
  candidates.reserve(roots.size());
  for (const std::string& root : roots) candidates.push_back(join_path(root, path));
  return candidates;
}

Result<std::string, ToolError> resolve_existing_path(std::string_view path, const RootList& roots,
                                                     std::string_view tool) {
  ORV_CHECK(require_named_component(path, tool));
  bool resolved_outside = false;
  for (const std::string& candidate : candidate_paths(path, roots)) {
    Result<std::string, int> canonical = canonical_path(candidate);
    if (!canonical) continue;
    // Any root will do, not just the one the candidate was joined to: a link in one root may lead
    // into another.
    if (inside_any_root(*canonical, roots)) return std::move(*canonical);
    resolved_outside = true;
  }
  return std::unexpected(path_resolution_error(resolved_outside, path, roots, tool));
}

Result<std::string, ToolError> resolve_write_target(std::string_view path, const RootList& roots,
                                                    std::string_view tool) {
  ORV_CHECK(require_named_component(path, tool));
  const std::vector<PathComponent> requested = path_components(path);
  // back() is valid because the check above has ensured at least one component.
  if (requested.back().kind != ComponentKind::Normal) {
    return std::unexpected(ToolError::bad_arguments(std::string(tool), "path must end in a normal file name"));
  }
  const std::string_view file_name = requested.back().text;
  bool resolved_outside = false;
  for (const std::string& candidate : candidate_paths(path, roots)) {
    // Only the parent is canonicalised, since the file itself may not exist yet. With root "/srv"
    // and path "logs/out.txt", "/srv/logs" must resolve, and the name is then joined to the
    // result. A missing directory moves on to the next root.
    const std::string parent = parent_of(path_components(candidate));
    if (parent.empty()) continue;
    Result<std::string, int> canonical_parent = canonical_path(parent);
    if (!canonical_parent) continue;
    std::string target = join_path(*canonical_parent, file_name);
    if (is_symbolic_link(target)) {
      // An existing link is followed to its end; a dangling link or a loop
      // names nothing that can be written.
      Result<std::string, int> followed = canonical_path(target);
      if (!followed) continue;
      target = std::move(*followed);
    }
    // Tested after the link is followed, so a link inside a root that leads outside all of them is
    // refused.
    if (inside_any_root(target, roots)) return target;
    resolved_outside = true;
  }
  return std::unexpected(path_resolution_error(resolved_outside, path, roots, tool));
}

}  // namespace orvanta::ai
