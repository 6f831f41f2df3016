// Names of the key-slot side files. Both stores sit beside the key file and
// take its name with the extension replaced, so a key file placed elsewhere
// takes the stores with it: data/mem.db.orvanta-keys gives
// data/mem.db.orvanta-regions and data/mem.db.orvanta-atomkeys.
//
// Layer: core.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// `path` with the last extension of its file name replaced by `extension`; a
// file name without an extension (none, or only a leading dot) gets
// "." + extension appended.
std::string replace_extension(const std::string& path, std::string_view extension);

std::string region_store_path(const std::string& key_file_path);
std::string atom_store_path(const std::string& key_file_path);

}  // namespace orvanta
