// The side files of a file database and the refusal to create a database (or
// a copy) over leftovers of one that was deleted without them.
//
// Layer: core. Names (D is the database path):
//   key file                D + ".orvanta-keys" (unless the builder names one)
//   region key store        the key file with its extension -> "orvanta-regions"
//   atom key store          the key file with its extension -> "orvanta-atomkeys"
//   audit log               D + ".orvanta-audit"
//   audit rotation journal  audit log + ".rotation-work"
//   audit upgrade image     audit log + ".upgrade"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

std::string default_key_file_path(const std::string& database_path);

// A file a database may have, with what it is ("data file", "key file", ...).
struct DatabaseFile {
  std::string_view label;
  std::string path;
};

// Every file of the database at `database_path` with the key file
// `key_file_path` that may exist: the data file, the key file, both key
// stores, then the audit log, its rotation journal, its upgrade image and its
// rotated generations up to the first one missing. Whether each exists is
// the caller's to find out.
std::vector<DatabaseFile> database_files(const std::string& database_path,
                                         const std::string& key_file_path);

// "database already exists at <path>" (already exists kind).
IoError database_already_exists(const std::string& database_path);

// "<path> is a symbolic link; database files are not <verb> through links: name
// the file it points to" (invalid input kind): database files are never opened
// or created through a link.
IoError database_path_is_link(const std::string& database_path, std::string_view verb);

// Whether `path` itself is a symbolic link (not followed).
bool is_symbolic_link(const std::string& path);

// "no database exists at <path>" (not found kind).
IoError no_database_at(const std::string& database_path);

// An error of the system's about the file at `path` said with the file's
// name: "<verb> <path>: <the system's text> (os error N)", of the same kind.
// An error that carries its own text (which names what it is about) is
// returned as it is.
IoError naming_file(IoError error, std::string_view verb, const std::string& path);

// "<label> already exists at <path>, but its database does not. ..." (already
// exists kind).
IoError leftover_side_file(std::string_view label, const std::string& path);

// Files that a create replaces as the remains of an unfinished one
// (unfinished_create.h): they are no leftovers.
struct ReplacedRemains {
  bool data_file = false;
  bool key_file = false;
  bool key_stores = false;  // those a copy's remains hold (unfinished_create.h)
};

// Refuses, in this order, a symbolic link at `database_path` (even one that
// points nowhere), an existing database at `database_path` ("database
// already exists at <path>"), an existing key file, region key store and atom key
// store (named from `key_file_path`; those `replaced` names aside), then, when `database_path` is not empty,
// the audit log, its rotation journal and its upgrade image. An error of the
// existence test itself is returned as it is.
Result<void, StorageError> refuse_leftover_side_files(const std::string& database_path,
                                                      const std::string& key_file_path,
                                                      ReplacedRemains replaced = {});
// The audit part of the above alone.
Result<void, StorageError> refuse_leftover_audit_files(const std::string& database_path);

}  // namespace orvanta
