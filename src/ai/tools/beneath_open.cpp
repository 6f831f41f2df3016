#include "ai/tools/beneath_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::ai {
namespace {

using Names = std::vector<std::string>;

// The normal components of an absolute path, "." dropped and ".." taking
// the one before it away (never above "/").
Names lexical_names(std::string_view path) {
  Names names;
  for (const PathComponent& c : path_components(path)) {
    if (c.kind == ComponentKind::Parent) {
      if (!names.empty()) names.pop_back();
    } else if (c.kind == ComponentKind::Normal) {
      names.emplace_back(c.text);
    }
  }
  return names;
}

// The first root (in the roots' order) whose components begin `names`, and
// the names below it.
struct RootPlace {
  std::size_t index = 0;  // into the roots' paths and descriptors
  Names below;
};

std::optional<RootPlace> place_in_roots(const RootList& roots, const Names& names) {
  for (std::size_t index = 0; index < roots.size(); ++index) {
    const Names root_names = lexical_names(roots[index]);
    if (root_names.size() > names.size()) continue;
    if (!std::equal(root_names.begin(), root_names.end(), names.begin())) continue;
    return RootPlace{index, Names(names.begin() + static_cast<std::ptrdiff_t>(root_names.size()), names.end())};
  }
  return std::nullopt;
}

Result<FileDescriptor, int> opened(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return FileDescriptor(fd);
}

// The root itself, opened anew with the caller's flags. A directory is
// reopened as its own "."; a root that is a file (it names only itself) is
// opened by its name in the directory held for it, so the call reaches the
// file that name holds now, and never through a link.
Result<FileDescriptor, int> reopen_root(const OpenRoots& roots, std::size_t index, int flags, mode_t mode) {
  const std::string& file_name = roots.file_name(index);
  const char* name = file_name.empty() ? "." : file_name.c_str();
  return opened(::openat(roots.directory(index), name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

// The target of the link `link` (an O_PATH descriptor of the link itself).
Result<std::string, int> link_target(int link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
  if (length < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(length) >= target.size()) return std::unexpected(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(length));
  return target;
}

std::string joined(const std::string& root, const Names& names, std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) path.append("/").append(names[i]);
  return path;
}

}  // namespace

Result<FileDescriptor, int> open_beneath_in_kernel(const OpenRoots& roots, std::string_view path, int flags,
                                                   mode_t mode) {
  if (has_nul_byte(path)) return std::unexpected(EINVAL);
  const std::optional<RootPlace> place = place_in_roots(roots.paths(), lexical_names(path));
  if (!place) return std::unexpected(EXDEV);
  if (place->below.empty()) return reopen_root(roots, place->index, flags, mode);
  // A root that is a file has nothing below it.
  if (!roots.file_name(place->index).empty()) return std::unexpected(ENOTDIR);
  const int root = roots.directory(place->index);
  std::string relative = place->below.front();
  for (std::size_t i = 1; i < place->below.size(); ++i) relative.append("/").append(place->below[i]);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 refuses a mode without a flag that creates.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return opened(static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
}

Result<FileDescriptor, int> open_beneath_by_walk(const OpenRoots& roots, std::string_view path, int flags,
                                                 mode_t mode) {
  // A NUL would end a name early in every call below: another file.
  if (has_nul_byte(path)) return std::unexpected(EINVAL);
  Names pending = lexical_names(path);
  int links = 0;
  for (;;) {
    const std::optional<RootPlace> place = place_in_roots(roots.paths(), pending);
    if (!place) return std::unexpected(EXDEV);
    const Names& below = place->below;
    const std::string& root_path = roots.paths()[place->index];
    if (below.empty()) return reopen_root(roots, place->index, flags, mode);
    if (!roots.file_name(place->index).empty()) return std::unexpected(ENOTDIR);
    int dir = roots.directory(place->index);
    // Every directory descriptor held comes from the root's, or from its
    // parent's by a name that is no link, so it lies inside the root; a link
    // found on the way starts the walk again from the root its target names.
    FileDescriptor held;
    std::optional<Names> restart;
    for (std::size_t i = 0; i < below.size() && !restart; ++i) {
      const char* name = below[i].c_str();
      if (i + 1 == below.size()) return opened(::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
      FileDescriptor step = ORV_TRY(opened(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)));
      struct stat info {};
      if (::fstat(step.get(), &info) != 0) return std::unexpected(errno);
      if (S_ISLNK(info.st_mode)) {
        if (++links > kMaxLinksFollowed) return std::unexpected(ELOOP);
        const std::string target = ORV_TRY(link_target(step.get()));
        std::string next = target.starts_with('/') ? target : joined(root_path, below, i) + "/" + target;
        for (std::size_t j = i + 1; j < below.size(); ++j) next.append("/").append(below[j]);
        restart = lexical_names(next);
      } else if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(ENOTDIR);
      } else {
        held = std::move(step);
        dir = held.get();
      }
    }
    pending = std::move(*restart);
  }
}

Result<FileDescriptor, int> open_beneath(const OpenRoots& roots, std::string_view path, int flags, mode_t mode) {
  Result<FileDescriptor, int> fast = open_beneath_in_kernel(roots, path, flags, mode);
  if (fast) return fast;
  switch (fast.error()) {
    case EXDEV:   // an absolute link, or one leaving the root (perhaps into another)
    case ELOOP:   // a magic link, or the final component a link
    case EAGAIN:  // a rename raced the kernel's check
    case ENOSYS:  // no openat2 in this kernel
    case EPERM:   // a sandbox that filters unknown system calls
    case EINVAL:  // flags this kernel's openat2 does not know
      return open_beneath_by_walk(roots, path, flags, mode);
    default: return fast;
  }
}

}  // namespace orvanta::ai
