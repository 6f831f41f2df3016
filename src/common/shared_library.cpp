/*
 * Opens shared libraries through dlopen and looks up their symbols.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

namespace orvanta {

void* open_shared_library(const char* soname, std::string& failure) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    failure = error != nullptr ? error : std::string(soname) + " could not be loaded";
  }
  return handle;
}

void* shared_library_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace orvanta
