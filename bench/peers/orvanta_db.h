// The database every orvantadb driver works on: a new memory-mapped file
// under fixed bench keys, with a page cache of ORVANTA_CACHE_PAGES pages
// (2048 when unset).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "driver_common.h"
#include "io/mmap_io.h"
#include "io/posix_file.h"
#include "txn/sync_mode.h"
#include "txn/txn_manager.h"

namespace bench_driver {

inline std::unique_ptr<orvanta::TxnManager> create_orvanta_db(const std::string& path,
                                                              orvanta::SyncMode mode = orvanta::SyncMode::Full) {
  constexpr std::array<std::uint8_t, 32> kDek = {1, 2, 3};
  constexpr std::array<std::uint8_t, 32> kMacKey = {4, 5, 6};
  constexpr std::array<std::uint8_t, 32> kKeyCheck = {7};
  const char* pages = std::getenv("ORVANTA_CACHE_PAGES");
  const std::size_t cache = pages != nullptr ? std::strtoull(pages, nullptr, 10) : 2048;
  auto fd = orvanta::create_data_file(path);
  if (!fd) fail("create " + path);
  auto io = orvanta::MmapIo::open(std::move(*fd));
  if (!io) fail("map " + path);
  auto m = orvanta::TxnManager::create(std::move(*io), kDek, kMacKey, 1, 1, kKeyCheck, cache, mode);
  if (!m) fail("create database");
  return std::move(*m);
}

}  // namespace bench_driver
