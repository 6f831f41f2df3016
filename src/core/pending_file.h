// A new file made whole before it gets its name: its bytes are written and
// flushed while it is unnamed (O_TMPFILE) or, where the system has no unnamed
// files, under a uniquely named temporary beside the target (target + ".tmp."
// + pid + "." + counter, held locked by its maker) that nothing judging the
// target looks at.
//
// Naming never replaces anything. It is a hard link; where the file system
// refuses hard links (FAT, exFAT: EPERM), a rename of the temporary that
// refuses an existing target (RENAME_NOREPLACE); where that is not offered
// either, an exclusive create of the target (O_CREAT | O_EXCL), locked before
// its first byte is written and only then filled with the file's bytes. On
// that last road the named file is a new one: a crash while it is filled
// leaves it empty (the bytes of a small file are one write), or, for a larger
// one, with zeros where its first 512 bytes go (they are written last, so
// that a data file stopped there has no header), and a create
// that judges the path while it is empty and unlocked may take it for remains
// and remove it, which the road notices once it holds the lock, and creates
// again.
//
// Layer: core. Calls descriptor_io.h and the fault points of fault_point.h.
//
// Between the two steps the file can be prepared further where no one else
// can reach it: a database file takes its lock there, so that it is locked
// from the moment it has a name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta {

class PendingFile {
 public:
  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) noexcept = default;
  // An unpublished file goes: an unnamed one with its descriptor, a named
  // temporary by its (unique) name.
  ~PendingFile();

  // A file in the directory of `target`, mode 0600, holding `bytes` flushed,
  // open for reading and writing at the end of the bytes. The unnamed road
  // is taken only where /proc can name the file (and open it again). Fault
  // points: `faults` +
  // ".open_unnamed", ".write", ".sync" (and ".create_temporary" on the named
  // road); an error injected at ".open_unnamed" stands for the open's own
  // result (an unsupported-kind error takes the named road).
  static Result<PendingFile, IoError> prepare(const std::string& target,
                                              std::span<const std::uint8_t> bytes,
                                              std::string_view faults);

  int fd() const noexcept { return fd_.get(); }

  // A second, read-only open file description of the same file (its own
  // flock lock then belongs to it alone). On the named road it is the one
  // that holds the temporary's lock.
  Result<FileDescriptor, IoError> reopen() const;

  // Names the file `target` (never replacing: an existing path, a symbolic
  // link included, is an already-exists error) and flushes the directory; a
  // named temporary is gone afterwards whatever happened. The result is the
  // descriptor of the file at `target`: this one, or on the exclusive-create
  // road the new file holding its bytes. A failed directory flush (or fill)
  // unlinks the target again, but only while it still names that file. Any
  // error but already-exists names the target and the cause. Fault points
  // ".link", ".rename", ".create_exclusive", ".lock_created" (the exclusive
  // create made, not yet locked), ".fill_head" (a file of more than 512 bytes
  // filled but for those), ".sync_directory"; an error
  // injected at the first three stands for that call's own result (so an
  // EPERM at ".link" takes the road of a file system without hard links).
  Result<FileDescriptor, IoError> publish(const std::string& target) &&;

  // The file named, and a description of it of its own holding its
  // exclusive flock lock, taken before anything could find the file under
  // its name.
  struct Published {
    FileDescriptor fd;
    FileDescriptor lock;
  };
  // publish(), for a file that must be locked from the moment it has a name
  // (a database file): `lock` is a description of this file holding its
  // lock (reopen() then flock). On the exclusive-create road the result's
  // lock is a new one, on the new file, and `lock` is dropped.
  Result<Published, IoError> publish_locked(const std::string& target, FileDescriptor lock) &&;

 private:
  PendingFile(FileDescriptor fd, std::optional<std::string> temporary, FileDescriptor guard,
              std::string_view faults);

  // Gives the file the name `target`: none when this file took it, the new
  // file (locked) when it was created exclusively and filled.
  Result<std::optional<Published>, IoError> name(const std::string& target);

  FileDescriptor fd_;
  std::optional<std::string> temporary_;  // the named road's temporary name
  FileDescriptor guard_;  // the named road: holds the temporary's lock
  std::string faults_;
};

}  // namespace orvanta
