/*
 * Reduces one stat() call to a value that == can compare; stat() follows symbolic links, so a link
 * yields its target's identity.
 */
#include "core/file_identity.h"

#include <sys/stat.h>

namespace orvanta {

FileIdentity file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileIdentity{};
  // 2 s and 5 ns become 2'000'000'005.
  return FileIdentity{true, static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                          info.st_mtim.tv_nsec};
}

}  // namespace orvanta
