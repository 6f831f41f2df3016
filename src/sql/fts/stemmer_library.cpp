/*
 * Loads the stemming functions once per process and hands the same table to every caller. load()
 * records either the functions or the reason for failing, and stemmer_library() throws that reason
 * on each call.
 */
#include "sql/fts/stemmer_library.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "common/never_destroyed.h"
#include "common/shared_library.h"

namespace orvanta::sql::fts {

namespace {

constexpr const char* kSoname = "libstemmer.so.0d";

struct Loaded {
  StemmerLibrary functions{};
  std::string failure;  // empty once loaded
};

Loaded load() {
  Loaded out;
  // Stemmers live in thread-local slots, for the life of their threads.
  void* handle = open_shared_library(kSoname, out.failure);
  if (handle == nullptr) return out;
  // The chain stops at the first function not found, so later look-ups cannot touch its reason.
  StemmerLibrary& f = out.functions;
  (void)(find_library_function(handle, kSoname, "sb_stemmer_new", f.create, out.failure) &&
         find_library_function(handle, kSoname, "sb_stemmer_delete", f.destroy, out.failure) &&
         find_library_function(handle, kSoname, "sb_stemmer_stem", f.stem, out.failure) &&
         find_library_function(handle, kSoname, "sb_stemmer_length", f.length, out.failure));
  return out;
}

}  // namespace

const StemmerLibrary& stemmer_library() {
  static std::once_flag once;
  static NeverDestroyed<Loaded> loaded;
  // Concurrent first callers wait for one load; a recorded failure is kept, not retried.
  std::call_once(once, [] { *loaded = load(); });
  if (!loaded->failure.empty()) throw std::runtime_error(loaded->failure);
  return loaded->functions;
}

}  // namespace orvanta::sql::fts
