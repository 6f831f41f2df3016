// Shared libraries loaded on first use rather than with the module: the
// library is opened by its ABI name (the system loader's search) and its
// functions are looked up by name.
//
// Layer: common.
#pragma once

#include <string>

namespace orvanta {

// Opens `soname` for the life of the process (it is never closed: what it
// hands out may outlive any caller); null after writing the loader's reason
// to `failure`.
void* open_shared_library(const char* soname, std::string& failure);

// The address of `name` in `handle`, or null.
void* shared_library_symbol(void* handle, const char* name);

// Looks the function `name` up in `handle` (opened as `soname`) into `out`;
// false after writing "<soname> lacks <name>" to `failure`.
template <class Function>
bool find_library_function(void* handle, const char* soname, const char* name, Function& out,
                           std::string& failure) {
  void* symbol = shared_library_symbol(handle, name);
  if (symbol == nullptr) {
    failure = std::string(soname) + " lacks " + name;
    return false;
  }
  out = reinterpret_cast<Function>(symbol);
  return true;
}

}  // namespace orvanta
