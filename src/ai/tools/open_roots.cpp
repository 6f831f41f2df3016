#include "ai/tools/open_roots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/lossy_utf8.h"

namespace orvanta::ai {
namespace {

// Times a root is taken again when a link turns up on its canonical path
// before it is refused: only a rename racing the build puts one there.
constexpr int kRootOpenAttempts = 8;

struct TakenRoot {
  std::string path;
  FileDescriptor directory;
  std::string directory_path;
  std::string file_name;
};

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

Result<Identity, int> identity_of_descriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  return Identity{info.st_dev, info.st_ino};
}

// The directory part and the last name of a canonical path other than "/".
std::pair<std::string, std::string> split_last(const std::string& canonical) {
  const std::size_t slash = canonical.rfind('/');
  return {slash == 0 ? std::string("/") : canonical.substr(0, slash), canonical.substr(slash + 1)};
}

// The canonical path of `given` and its directory, opened by `road` so that
// no link on the way is followed: descriptor and path then name the same
// file, which a link target matched to a root by its path relies on. The
// error is an errno value.
Result<TakenRoot, int> take_root(const std::string& given, LinkFreeOpen road) {
  int last_error = EAGAIN;
  for (int attempt = 0; attempt < kRootOpenAttempts; ++attempt) {
    std::string canonical = ORV_TRY(canonical_path(given));
    if (canonical == "/") {
      Result<FileDescriptor, int> top = road(canonical);
      if (!top) return std::unexpected(top.error());
      return TakenRoot{canonical, std::move(*top), canonical, {}};
    }
    auto [parent_path, name] = split_last(canonical);
    Result<FileDescriptor, int> parent = road(parent_path);
    FileDescriptor leaf;
    if (parent) leaf = FileDescriptor(::openat(parent->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!parent || !leaf.valid() || ::fstat(leaf.get(), &info) != 0) {
      const int code = !parent ? parent.error() : errno;
      // A link on the canonical path, or a name gone from it, is a rename
      // racing this build.
      last_error = code == ELOOP ? EAGAIN : code;
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      last_error = EAGAIN;
      continue;
    }
    if (S_ISDIR(info.st_mode)) return TakenRoot{canonical, std::move(leaf), std::move(canonical), {}};
    return TakenRoot{std::move(canonical), std::move(*parent), std::move(parent_path), std::move(name)};
  }
  return std::unexpected(last_error);
}

}  // namespace

Result<OpenRoots, ToolError> OpenRoots::open(const std::vector<std::string>& allowed, std::string_view tool,
                                             LinkFreeOpen road) {
  OpenRoots roots;
  roots.road_ = road;
  roots.paths_.reserve(allowed.size());
  roots.held_.reserve(allowed.size());
  for (const std::string& given : allowed) {
    Result<TakenRoot, int> root = take_root(given, road);
    if (!root) {
      return std::unexpected(ToolError::failed(
          std::string(tool), fmt::format("allowed root {} is not resolvable: {}", lossy_utf8_text(given),
                                         IoError::from_errno(root.error()).display())));
    }
    roots.paths_.push_back(std::move(root->path));
    roots.held_.push_back(
        Held{std::move(root->directory), std::move(root->directory_path), std::move(root->file_name)});
  }
  return roots;
}

Result<void, ToolError> OpenRoots::check_in_place(std::string_view tool) const {
  for (std::size_t index = 0; index < held_.size(); ++index) {
    const Held& held = held_[index];
    const Result<FileDescriptor, int> now = road_(held.directory_path);
    Result<Identity, int> named = now ? identity_of_descriptor(now->get()) : std::unexpected(now.error());
    const Result<Identity, int> kept = identity_of_descriptor(held.directory.get());
    if (named && kept && *named == *kept) continue;
    const int code = !kept ? kept.error() : !named ? named.error() : 0;
    const std::string root = lossy_utf8_text(paths_[index]);
    if (code != 0 && code != ENOENT && code != ENOTDIR && code != ELOOP) {
      return std::unexpected(ToolError::failed(
          std::string(tool),
          fmt::format("allowed root {} cannot be checked: {}", root, IoError::from_errno(code).display())));
    }
    const std::string directory =
        held.file_name.empty() ? std::string()
                               : fmt::format(" (with its directory {})", lossy_utf8_text(held.directory_path));
    return std::unexpected(ToolError::failed(
        std::string(tool), fmt::format("allowed root {}{} was moved or removed since the tools were built; "
                                       "build the tools again",
                                       root, directory)));
  }
  return {};
}

}  // namespace orvanta::ai
