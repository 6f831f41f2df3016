#include "sql/fts/stemmer_library.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace orvanta::sql::fts {

namespace {

constexpr const char* kSoname = "libstemmer.so.0d";

struct Loaded {
  StemmerLibrary functions{};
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
  // Kept for the life of the process: stemmers live in thread-local slots.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    out.failure = error != nullptr ? error : std::string(kSoname) + " could not be loaded";
    return out;
  }
  StemmerLibrary& f = out.functions;
  (void)(find(handle, "sb_stemmer_new", f.create, out.failure) &&
         find(handle, "sb_stemmer_delete", f.destroy, out.failure) &&
         find(handle, "sb_stemmer_stem", f.stem, out.failure) &&
         find(handle, "sb_stemmer_length", f.length, out.failure));
  return out;
}

}  // namespace

const StemmerLibrary& stemmer_library() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.failure.empty()) throw std::runtime_error(loaded.failure);
  return loaded.functions;
}

}  // namespace orvanta::sql::fts
