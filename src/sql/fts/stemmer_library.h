// libstemmer (the Snowball stemmers), loaded the first time a word is stemmed
// rather than with the module: its ten thousand relocations cost every
// process that imports the module, and most never stem a word.
//
// Layer: sql (full-text search). The functions are libstemmer's own, looked
// up once by name in the library the system's loader finds under its ABI
// name ("libstemmer.so.0d").
#pragma once

#include <libstemmer.h>

namespace orvanta::sql::fts {

struct StemmerLibrary {
  sb_stemmer* (*create)(const char* algorithm, const char* charenc);
  void (*destroy)(sb_stemmer* stemmer);
  const sb_symbol* (*stem)(sb_stemmer* stemmer, const sb_symbol* word, int size);
  int (*length)(sb_stemmer* stemmer);
};

// The loaded library. A system without it cannot stem: std::runtime_error,
// with the loader's reason, on every call.
const StemmerLibrary& stemmer_library();

}  // namespace orvanta::sql::fts
