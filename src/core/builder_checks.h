// Option validation shared by the three ways a builder makes an engine, and
// the small steps open and create have in common.
//
// Layer: core (internal to database_open.cpp, database_create.cpp and
// database_builder.cpp).
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class DatabaseBuilder;
class FileDescriptor;
class PageIo;

enum class BuildKind { Open, Create, InMemory };

// In order: cache_size 0, audit max_rotated_files 0 (open and create),
// region_keys in memory, no passphrase. The first failure is returned.
Result<void, StorageError> validate_builder(const DatabaseBuilder& builder, BuildKind kind);

// The file-backed page I/O over `fd` (the data file at `path`), which it
// takes over with `lock` (the file's lock, lock_database_file), released only
// after the file is unmapped and closed; a failure to map is reported as
// "mmap init failed for <path>: ...".
Result<std::unique_ptr<PageIo>, StorageError> map_data_file(FileDescriptor fd, FileDescriptor lock,
                                                           const std::string& path);

}  // namespace orvanta
