#include "ai/tools/link_free_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/tools/path_resolution.h"

namespace orvanta::ai {
namespace {

// The names of an absolute path made of normal components only; nothing
// when it has another kind ("." and ".." were resolved by the caller, and a
// path that still holds one is not canonical).
std::optional<std::vector<std::string_view>> link_free_names(std::string_view path) {
  if (!path.starts_with('/') || has_nul_byte(path)) return std::nullopt;
  std::vector<std::string_view> names;
  for (const PathComponent& c : path_components(path)) {
    if (c.kind == ComponentKind::Root) continue;
    if (c.kind != ComponentKind::Normal) return std::nullopt;
    names.push_back(c.text);
  }
  return names;
}

// `fd` unless it holds a symbolic link (an O_PATH open with O_NOFOLLOW gives
// the link itself), which fails with ELOOP like a link on the way.
Result<FileDescriptor, int> refusing_a_link(FileDescriptor fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (S_ISLNK(info.st_mode)) return std::unexpected(ELOOP);
  return fd;
}

}  // namespace

Result<FileDescriptor, int> open_without_links_in_kernel(const std::string& path) {
  if (!link_free_names(path)) return std::unexpected(EINVAL);
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  FileDescriptor fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (!fd.valid()) return std::unexpected(errno);
  return refusing_a_link(std::move(fd));
}

Result<FileDescriptor, int> open_without_links_by_walk(const std::string& path) {
  const std::optional<std::vector<std::string_view>> names = link_free_names(path);
  if (!names) return std::unexpected(EINVAL);
  FileDescriptor at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return std::unexpected(errno);
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string name((*names)[i]);
    FileDescriptor step(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!step.valid()) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(step.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISLNK(info.st_mode)) return std::unexpected(ELOOP);
    if (i + 1 < names->size() && !S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
    at = std::move(step);
  }
  return at;
}

Result<FileDescriptor, int> open_without_links(const std::string& path) {
  Result<FileDescriptor, int> fast = open_without_links_in_kernel(path);
  if (fast) return fast;
  switch (fast.error()) {
    case ENOSYS:  // no openat2 in this kernel
    case EPERM:   // a sandbox that filters unknown system calls
    case EAGAIN:  // a rename raced the kernel's lookup
      return open_without_links_by_walk(path);
    default: return fast;
  }
}

}  // namespace orvanta::ai
