// A read-only descriptor of a key-slot file kept between reads.
//
// Layer: core. Opening the file for every read cost three system calls (open,
// the regular-file check, close) beside the read itself. The kept descriptor
// serves a read only while the path still names the very file it was opened
// on: a no-follow status of the path must show the same device, inode, type,
// permission bits and owner. Otherwise the path is opened again exactly as a
// one-off read would open it, so a missing, replaced, re-linked or
// re-permissioned file gives that open's outcome. Writes to the store change
// the file in place or replace it, so positioned reads through a kept
// descriptor of the same file read the bytes a fresh one would.
//
// Not thread-safe: its owner's mutex guards it.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta {

class KeptReadFile {
 public:
  // The descriptor to read `path` through, owned by this object; valid until
  // the next call or close(). A failure is that of opening `path` read-only
  // (no link following, regular files only).
  Result<int, IoError> descriptor(const std::string& path);
  // Closes the kept descriptor, if any.
  void close() noexcept { fd_.reset(); }

 private:
  bool still_names_kept(const std::string& path) const;

  FileDescriptor fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

}  // namespace orvanta
