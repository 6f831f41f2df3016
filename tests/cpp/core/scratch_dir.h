// A scratch directory for one test, removed with everything in it when the
// test ends.
//
// It lies under $TMPDIR when that is set, else in the memory-backed /dev/shm
// when that is a writable directory, else under /tmp. The core's side files
// are flushed with a full sync at every step, which on a disk-backed /tmp
// costs most of the suite's time; the tests assert nothing about the disk
// itself, only about names, bytes, permission bits and locks, all of which a
// memory-backed file system keeps the same way.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace orvanta::testing {

inline std::string scratch_base() {
  if (const char* base = std::getenv("TMPDIR"); base != nullptr && *base != '\0') return base;
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return "/tmp";
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = scratch_base() + "/orvanta-core-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Every name in the directory, sorted.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      out.insert(entry.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace orvanta::testing
