#include "core/kept_read_file.h"

#include <sys/stat.h>

#include "core/key_slot_file_io.h"

namespace orvanta {

bool KeptReadFile::still_names_kept(const std::string& path) const {
  struct stat at {};
  return ::lstat(path.c_str(), &at) == 0 && at.st_dev == device_ && at.st_ino == inode_ &&
         at.st_mode == mode_ && at.st_uid == owner_ && at.st_gid == group_;
}

Result<int, IoError> KeptReadFile::descriptor(const std::string& path) {
  if (fd_.valid() && still_names_kept(path)) return fd_.get();
  fd_.reset();
  FileDescriptor opened = ORV_TRY(open_key_slot_file(path));
  struct stat st {};
  // Without its identity the descriptor serves this read only.
  if (::fstat(opened.get(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
    mode_ = st.st_mode;
    owner_ = st.st_uid;
    group_ = st.st_gid;
  } else {
    mode_ = 0;  // a regular file's mode is never 0: the next read opens again
  }
  fd_ = std::move(opened);
  return fd_.get();
}

}  // namespace orvanta
