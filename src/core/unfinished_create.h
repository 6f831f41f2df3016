// What a create that never finished leaves at a database path, told apart
// from a database and removed, so that creating there again succeeds; and,
// at the end, what a backup or compaction stopped while it filled its data
// file leaves, which the next copy of the same database there replaces.
//
// Layer: core. Calls the durable-file helpers, the header and key-file codecs.
//
// A create names its files in this order (database_create.cpp): the data
// file, written whole before it is named (its 512-byte header with both
// commit slots unused, flushed) and locked from before it has a name; the key
// file, which appears whole or not at all; the mapping, which extends the
// data file with zeros to MmapIo::kMinMappedLen; the first commit; and only
// then the audit log. (Where the file system has neither hard links nor a
// rename that never replaces, a file appears empty under its name, is locked,
// then gets its bytes in one write: pending_file.h.) So until the first
// commit lands, a crash leaves an unlocked data file and possibly its key
// file, and the data file is:
//   - 512 bytes or more, at most kMinMappedLen, whose first 512 parse as a
//     header that never held a commit (FileHeader::never_committed: both
//     slots intact, txn_id 0, no pages, entries or tables) and whose every
//     byte after page 0's slot is zero. Page 0 may hold anything: the first
//     commit writes and flushes it before the commit slot that makes it
//     count, so a slot that survived a crash always has its page 0.
//   - or a file whose header was never written out: where a file is named
//     before it is filled (pending_file.h), a power cut can leave the name
//     with its size but not its bytes, or a prefix of them. So a file of at
//     most kMinMappedLen bytes, all zero but for a start that is the
//     beginning of a header cut short (at least its fixed fields, as far as
//     they reach), is remains too. Creates of earlier versions made the data
//     file empty first: an empty file is the same case.
// Nothing else without a header is remains: a file with any other byte may
// be someone's data. These are the remains of an unfinished
// create, and only while no audit log, rotation journal or upgrade image is
// beside them: a database that ever committed may have those, remains never
// do. Anything else at the path stays: a header with a slot that ever held a
// commit, a never-committed header over written pages (a database whose
// header was lost), a file that is short, torn, longer than a create makes
// it, foreign or not a regular file, and any file that someone holds locked
// (a create or open in progress).
//
// The key file goes with the remains only when it parses as a key file naming
// the header's file_id, or holds no key: on a file system without hard links
// or a rename that never replaces, the key file is created under its name and
// then written in one write, so a create killed in between leaves it empty,
// and a power cut may leave it as zeros; neither holds a key. Remains without
// a header name no file_id, so a key file with anything in it beside them
// belongs to something else and stays.
//
// The slots' checks are unkeyed (the remains' passphrase is not at hand), so
// the header alone proves nothing: the zeros after page 0, the size and the
// absent audit log are what tell remains from a database whose header was
// replaced. Any commit after the first writes pages past page 0, and the
// first is followed by the audit log; so the one committed database that
// cannot be told from remains is one that holds nothing (never written after
// its create) and has no audit log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "io/posix_file.h"

namespace orvanta {

// The remains found at a create's paths, judged before anything is removed.
// While found, the data file is held locked: no other create or open can
// take it, and it is removed only while its path still names it.
class CreateRemains {
 public:
  CreateRemains() = default;
  // Judges the file at `database_path` and the key file at `key_file_path`
  // (nothing is removed). Whatever is not remains, or cannot be read to be
  // judged, is left for the create's own checks to refuse.
  static CreateRemains find(const std::string& database_path, const std::string& key_file_path);

  // The data file at the path is remains.
  bool data_file() const noexcept { return data_.valid(); }
  // The key file at the key file path is theirs (implies data_file()).
  bool key_file() const noexcept { return key_.valid(); }
  // Why the file at the path could not be judged (it is then not remains):
  // the error of opening or locking it, naming the path. Fault point
  // "unfinished_create.open" (the open's own result).
  const std::optional<IoError>& error() const noexcept { return error_; }

  // Removes the abandoned temporaries beside the paths
  // (abandoned_temporaries.h; the remains' file_id is this database's), then
  // the remains: the key file first, made durable (a crash in between then
  // leaves remains without a key file, never a key file without its remains),
  // then the data file, then flushes the directory. Each is unlinked only
  // while its path still names the file judged. Fault points
  // "unfinished_create.remove_key_file",
  // "unfinished_create.remove_data_file".
  Result<void, StorageError> remove();

 private:
  std::string database_path_;
  std::string key_file_path_;
  FileDescriptor data_;  // locked; invalid when the path holds no remains
  FileDescriptor key_;   // open on their key file; invalid when none
  std::optional<std::uint64_t> file_id_;  // their header's; none for no or headerless remains
  std::optional<IoError> error_;
};

// Whether the file at `database_path` is, right now, the remains of an
// unfinished create that a create replaces: their key file at its default
// name is theirs or absent, and no key store is beside them.
// Callers that open an existing file and create a missing one take such a
// path as missing, so that a crash during their own create does not leave
// them unable to start.
bool holds_unfinished_create(const std::string& database_path);

// Whether an open-or-create at `database_path` creates: nothing is there, or
// only the remains of an unfinished create.
bool path_awaits_create(const std::string& database_path);

// Remains as an open finds them, and what would keep a create from
// replacing them: a file beside them that is not theirs and that a create
// never removes (a key file of another database or a symbolic link, a key
// store), said as "the key file <path> belongs to another database"; none
// when a create replaces them.
struct UnfinishedCreate {
  std::optional<std::string> blocker;
};

// For an open that found no header, or a never-committed one, in the data
// file `fd` (which it holds locked) at `database_path`, with its key file at
// `key_file_path`: the remains when the file is shaped as remains by the
// rules above (otherwise it is a damaged database, or no database).
std::optional<UnfinishedCreate> shaped_as_unfinished_create(int fd,
                                                            const std::string& database_path,
                                                            const std::string& key_file_path);

// What a backup or compaction stopped while filling its data file leaves:
// where the copy's data file gets its name before its bytes (pending_file.h),
// its header page is written last, and its key files are named before it. So:
// a start of zeros where the header goes (the whole file when shorter), a key
// file beside it that parses, and no audit file (a copy makes none). Where it
// is filled from a named temporary, that temporary stays beside it, whole and
// committed, until the fill is over; filled from an unnamed file, nothing is
// beside it. A committed database whose header and audit log were lost looks
// the same, and has a whole copy beside it too when someone keeps a byte copy
// of it under a temporary's name: its key file is then the only copy of the
// keys of both. So the shape tells that the file may be a copy that did not
// finish, never that its key files can go.
struct UnfinishedCopy {
  // The temporary beside it holding a committed data file of its key file's
  // file_id and every byte it holds after the header (the copy it was filled
  // from); none when there is no such file.
  std::optional<std::string> whole_copy;
};

// For an open that found no header in the data file `fd` at
// `database_path`, with its key file at `key_file_path`: the unfinished copy
// it is shaped as, when it is one by the rules above.
std::optional<UnfinishedCopy> shaped_as_unfinished_copy(int fd, const std::string& database_path,
                                                        const std::string& key_file_path);

// A copy's remains as the next backup or compaction of the same database to
// the same path judges them, knowing its source: the data file at the
// destination, unlocked (a live copy holds its data file locked from its
// naming to its end), with zeros where its header goes (the whole file when
// shorter), no audit file beside it, a key file at its default path naming
// the source's file_id, and each key store beside that absent or bound to the
// same file_id. Whatever the data file holds, its keys are the source's own
// (a database's file_id is drawn at its create and kept only by its copies),
// so the copy replaces it and its key files with a whole copy of the same
// database; anything else at the destination stays and is refused by name.
class CopyRemains {
 public:
  CopyRemains() = default;
  // Judges the files at `destination` (nothing is removed); whatever cannot
  // be read to be judged is not remains.
  static CopyRemains find(const std::string& destination, std::uint64_t source_file_id);

  bool found() const noexcept { return data_.valid(); }

  // Removes the data file (while locked, and only while its path still names
  // the file judged), flushed, then the key stores and the key file (each
  // only while its path names the file judged), flushed.
  Result<void, StorageError> remove();

 private:
  struct NamedFile {
    std::string path;
    FileDescriptor fd;
  };
  std::string destination_;
  FileDescriptor data_;          // locked; invalid when none was found
  std::vector<NamedFile> keys_;  // the key stores, then the key file
};

}  // namespace orvanta
