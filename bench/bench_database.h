// An in-memory database for the benchmarks that run SQL through a connection.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/database_builder.h"
#include "core/database_core.h"

namespace orvanta::bench {

// A new in-memory database with the fast key-derivation profile; aborts when
// it cannot be created. `cache_pages` 0 keeps the builder's default page cache.
inline std::shared_ptr<DatabaseCore> memory_database(std::uint64_t cache_pages = 0) {
  DatabaseBuilder builder("");
  if (cache_pages != 0) builder.cache_size = cache_pages;
  builder.argon2_profile = Argon2Profile::Iot;
  const std::string_view passphrase = "bench";
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()});
  auto core = std::move(builder).create_in_memory();
  if (!core) std::abort();
  return *core;
}

}  // namespace orvanta::bench
