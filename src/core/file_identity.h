// A file as stat() sees it, to tell whether a path still names the file last
// seen: a file removed, replaced or written differs (to the file system's
// time resolution).
//
// Layer: core.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta {

struct FileIdentity {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`; not present when stat() fails.
FileIdentity file_identity(const std::string& path);

}  // namespace orvanta
