// A new file made whole before it gets its name: its bytes are written and
// flushed while it is unnamed (O_TMPFILE) or, where the system has no unnamed
// files, under a uniquely named temporary beside the target (target + ".tmp."
// + pid + "." + counter) that nothing judging the target looks at. Naming it
// is a hard link, which never replaces anything.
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
  // flock lock then belongs to it alone).
  Result<FileDescriptor, IoError> reopen() const;

  // Links the file at `target` (never replacing: an existing path, a
  // symbolic link included, is an already-exists error) and flushes the
  // directory; a named temporary is unlinked whatever happened. The result
  // is the file's descriptor. A failed directory flush unlinks the target
  // again, but only while it still names this file. Fault points ".link",
  // ".sync_directory".
  Result<FileDescriptor, IoError> publish(const std::string& target) &&;

 private:
  PendingFile(FileDescriptor fd, std::optional<std::string> temporary, std::string_view faults);

  FileDescriptor fd_;
  std::optional<std::string> temporary_;  // the named road's temporary name
  std::string faults_;
};

}  // namespace orvanta
