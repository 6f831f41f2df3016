#include "core/key_slot_paths.h"

namespace orvanta {

std::string replace_extension(const std::string& path, std::string_view extension) {
  std::size_t name_start = path.find_last_of('/');
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  std::size_t dot = path.find_last_of('.');
  std::string stem = path;
  // A dot that starts the file name (".keys") begins a hidden name, not an extension.
  if (dot != std::string::npos && dot > name_start) stem = path.substr(0, dot);
  stem += '.';
  stem += extension;
  return stem;
}

std::string region_store_path(const std::string& key_file_path) {
  return replace_extension(key_file_path, "orvanta-regions");
}

std::string atom_store_path(const std::string& key_file_path) {
  return replace_extension(key_file_path, "orvanta-atomkeys");
}

}  // namespace orvanta
