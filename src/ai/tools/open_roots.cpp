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

// Times a root whose path and descriptor disagree is taken again before it
// is refused: only a rename racing the build makes them disagree.
constexpr int kRootOpenAttempts = 8;

struct OpenedRoot {
  std::string path;
  FileDescriptor descriptor;
};

// Whether `path`, followed to its end, names the file `fd` holds.
bool path_names_descriptor(const std::string& path, int fd) {
  struct stat by_path {};
  struct stat by_descriptor {};
  return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_descriptor) == 0 &&
         by_path.st_dev == by_descriptor.st_dev && by_path.st_ino == by_descriptor.st_ino;
}

// The canonical path of `given` and a descriptor of what it names. A link
// target is matched to a root by the root's path, so the two must agree: a
// rename between the canonicalisation and the open would otherwise pair the
// path with another file. The error is an errno value.
Result<OpenedRoot, int> open_one_root(const std::string& given) {
  int last_error = EAGAIN;
  for (int attempt = 0; attempt < kRootOpenAttempts; ++attempt) {
    std::string canonical = ORV_TRY(canonical_path(given));
    // No component of a canonical path is a link; one that is now is a race.
    FileDescriptor fd(::open(canonical.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      last_error = errno;
      continue;
    }
    if (path_names_descriptor(canonical, fd.get())) return OpenedRoot{std::move(canonical), std::move(fd)};
    last_error = EAGAIN;
  }
  return std::unexpected(last_error);
}

}  // namespace

Result<OpenRoots, ToolError> OpenRoots::open(const std::vector<std::string>& allowed, std::string_view tool) {
  OpenRoots roots;
  roots.paths_.reserve(allowed.size());
  roots.descriptors_.reserve(allowed.size());
  for (const std::string& given : allowed) {
    Result<OpenedRoot, int> root = open_one_root(given);
    if (!root) {
      return std::unexpected(ToolError::failed(
          std::string(tool), fmt::format("allowed root {} is not resolvable: {}", lossy_utf8_text(given),
                                         IoError::from_errno(root.error()).display())));
    }
    roots.paths_.push_back(std::move(root->path));
    roots.descriptors_.push_back(std::move(root->descriptor));
  }
  return roots;
}

}  // namespace orvanta::ai
