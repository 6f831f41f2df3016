#include "llm/curl_library.h"

#include <mutex>

#include "common/never_destroyed.h"
#include "common/process_environment.h"
#include "common/shared_library.h"

namespace orvanta::llm {

namespace {

constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary functions{};
  std::string failure;  // empty once loaded
};

Loaded load() {
  Loaded out;
  // Kept for the life of the process: handles and lists may outlive any one
  // caller, and libcurl is not meant to be unloaded.
  void* handle = open_shared_library(kSoname, out.failure);
  if (handle == nullptr) return out;
  CurlLibrary& f = out.functions;
  CURLcode (*global_init)(long) = nullptr;
  const auto find = [&](const char* name, auto& function) {
    return find_library_function(handle, kSoname, name, function, out.failure);
  };
  const bool found = find("curl_global_init", global_init) && find("curl_easy_init", f.easy_init) &&
                     find("curl_easy_cleanup", f.easy_cleanup) && find("curl_easy_setopt", f.easy_setopt) &&
                     find("curl_easy_perform", f.easy_perform) && find("curl_easy_strerror", f.easy_strerror) &&
                     find("curl_slist_append", f.slist_append) && find("curl_slist_free_all", f.slist_free_all) &&
                     find("curl_multi_init", f.multi_init) && find("curl_multi_cleanup", f.multi_cleanup) &&
                     find("curl_multi_add_handle", f.multi_add_handle) &&
                     find("curl_multi_remove_handle", f.multi_remove_handle) &&
                     find("curl_multi_perform", f.multi_perform) && find("curl_multi_poll", f.multi_poll) &&
                     find("curl_multi_info_read", f.multi_info_read);
  if (found && global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.failure = "libcurl could not be initialised";
  return out;
}

}  // namespace

const CurlLibrary* curl_library(std::string& why) {
  static std::once_flag once;
  static NeverDestroyed<Loaded> loaded;
  // Loading runs libraries' constructors and curl_global_init, which read
  // the environment (proxies, TLS settings) themselves.
  std::call_once(once, [] { inside_environment_gate([] { *loaded = load(); }); });
  if (!loaded->failure.empty()) {
    why = loaded->failure;
    return nullptr;
  }
  return &loaded->functions;
}

}  // namespace orvanta::llm
