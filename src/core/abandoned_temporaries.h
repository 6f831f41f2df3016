// Temporaries that a killed process left beside a database's files, removed
// when the database's path is judged again.
//
// Layer: core. Calls the durable-file helpers and the header, key-file and
// audit-log codecs.
//
// Where the system has no unnamed files, a new data file, key file or audit
// log is written under target + ".tmp." + pid + "." + counter before it is
// named (pending_file.h), as are a backup's or compaction's files and key
// stores at their destination, and a key file being replaced (durable_file.h);
// a process killed meanwhile leaves that file behind. Its maker holds it
// locked (flock) from its creation on. Someone else may keep a file of their
// own under such a name (a database saved as "d.odb.tmp.20261217.1"), so a
// temporary is abandoned only when all of these hold, and anything else
// stays:
//   - its name is exactly the target's name + ".tmp." + digits + "." +
//     digits, and it is a regular file (anything else is never opened: a
//     FIFO's waiting writer would be released, a device acted on);
//   - the process its name gives is gone (no process of that id is alive
//     here) and no one holds the file locked;
//   - it is what a create or copy of this database can have left there, by
//     content: empty (a maker killed before its first write); beside the
//     data file, a header that never held a commit (a create writes one
//     first, and a copy writes one first and its own last); beside the key
//     file, exactly a key file naming this database's file_id; beside a key
//     store, a store of that kind bound to this database's file_id; beside
//     the audit log, an audit log header naming this database's file_id.
//     Beside a copy's destination, when the next copy of the same database
//     there starts (its checks passed: nothing is at the destination), also
//     a committed data file of that database: a copy killed after its
//     snapshot was whole. Anywhere else a committed data file stays, even
//     this database's own, and so does a committed data file of any other
//     database: it may be a snapshot someone keeps under that name.
// This database's file_ids are the one the caller knows (the database
// opened, a create's remains, the source of a copy to this path) and, for
// every file but a committed data file, those of the never-committed
// data-file temporaries found beside it: a create makes its key file with
// the same file_id as its data file.
//
// The directory (or directories, when the key file lies elsewhere) is read
// once for every kind of file: it may hold many other files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/posix_file.h"

namespace orvanta {

struct DirectoryListing;

// Removes the abandoned temporaries of the data file at `database_path`, of
// the key file at `key_file_path` and its key stores, and of the database's
// audit log, each only while its name still names the file judged; then
// flushes the directories. `file_id` is the database's when one is known.
// Errors are ignored: whatever cannot be judged stays.
void remove_abandoned_temporaries(const std::string& database_path,
                                  const std::string& key_file_path,
                                  std::optional<std::uint64_t> file_id);

// The same for the destination of a backup or compaction of the database
// whose file_id is `source_file_id`, once its checks have passed: a
// committed data file of that database is taken as well. `beside`, when
// given, is the copy's own listing of the destination's directory, not read
// again.
void remove_abandoned_copy_temporaries(const std::string& destination,
                                       const std::string& key_file_path,
                                       std::uint64_t source_file_id,
                                       const DirectoryListing* beside);

// The paths of the files beside `target` named as its temporaries, whatever
// they hold (the directory listing's word: a name the listing calls other
// than a regular file is left out).
std::vector<std::string> temporary_names_of(const std::string& target);

// `path` open for reading when it is a regular file (a symbolic link is
// not followed); nothing else is ever opened. Opening a FIFO would release
// a writer waiting on it into a pipe that closes under it (SIGPIPE);
// opening a device node may act on the device.
std::optional<FileDescriptor> open_if_regular(const std::string& path);

}  // namespace orvanta
