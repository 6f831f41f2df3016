#include "llm/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace orvanta::llm {

namespace {

constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary functions{};
  std::string failure;  // empty once loaded
};

template <class Function>
bool find(void* handle, const char* name, Function& out, std::string& failure) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    failure = std::string(kSoname) + " lacks " + name;
    return false;
  }
  out = reinterpret_cast<Function>(symbol);
  return true;
}

Loaded load() {
  Loaded out;
  // Kept for the life of the process: handles and lists may outlive any one
  // caller, and libcurl is not meant to be unloaded.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    out.failure = error != nullptr ? error : std::string(kSoname) + " could not be loaded";
    return out;
  }
  CurlLibrary& f = out.functions;
  CURLcode (*global_init)(long) = nullptr;
  const bool found = find(handle, "curl_global_init", global_init, out.failure) &&
                     find(handle, "curl_easy_init", f.easy_init, out.failure) &&
                     find(handle, "curl_easy_cleanup", f.easy_cleanup, out.failure) &&
                     find(handle, "curl_easy_setopt", f.easy_setopt, out.failure) &&
                     find(handle, "curl_easy_perform", f.easy_perform, out.failure) &&
                     find(handle, "curl_easy_strerror", f.easy_strerror, out.failure) &&
                     find(handle, "curl_slist_append", f.slist_append, out.failure) &&
                     find(handle, "curl_slist_free_all", f.slist_free_all, out.failure);
  if (found && global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.failure = "libcurl could not be initialised";
  return out;
}

}  // namespace

const CurlLibrary* curl_library(std::string& why) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.failure.empty()) {
    why = loaded.failure;
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace orvanta::llm
