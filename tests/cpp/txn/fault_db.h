// A database on a FaultPageIo, and reopening any crash image of it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "fault_page_io.h"
#include "txn_test_support.h"

namespace orvanta::test {

struct FaultDb {
  std::shared_ptr<FaultDisk> disk = std::make_shared<FaultDisk>();
  std::unique_ptr<TxnManager> manager;

  explicit FaultDb(SyncMode mode) {
    auto m = TxnManager::create(std::make_unique<FaultPageIo>(disk), kDek, kMacKey, 1, 7,
                                kKeyCheck, 64, mode);
    EXPECT_TRUE(m.has_value());
    manager = std::move(*m);
  }
  std::unique_ptr<WriteTxn> writer() {
    auto w = manager->begin_write();
    EXPECT_TRUE(w.has_value() && *w) << (w.has_value() ? "" : w.error().message());
    return w.has_value() ? std::move(*w) : nullptr;
  }
};

// Creates table "t" holding one entry and commits it, then arms the disk.
inline void seed(FaultDb& db) {
  auto w = db.writer();
  ASSERT_TRUE(w->create_table("t").has_value());
  ASSERT_TRUE(w->table_insert("t", bytes("a"), bytes("1")).has_value());
  commit_ok(std::move(w));
  db.disk->armed = true;
}

// Opens a copy of `image` in memory.
inline Result<std::unique_ptr<TxnManager>, StorageError> open_image(
    const std::vector<std::uint8_t>& image, SyncMode mode = SyncMode::Full) {
  auto io = std::make_unique<MemoryIo>();
  EXPECT_TRUE(io->write_at(0, image).has_value());
  return TxnManager::open(std::move(io), kDek, kMacKey, 1, 64, mode, false);
}

// Tables and their entries, as a read transaction sees them.
using DbState = std::map<std::string, std::map<std::string, std::string>>;

// Reads `keys` of `tables` (a missing table reads as absent).
inline Result<DbState, StorageError> read_state(TxnManager& manager,
                                                const std::vector<std::string>& tables,
                                                const std::vector<std::string>& keys) {
  auto reader = manager.begin_read();
  DbState state;
  for (const std::string& table : tables) {
    auto opened = reader->open_table(table);
    if (!opened) {
      if (opened.error().is<StorageError::TableNotFound>()) continue;
      return std::unexpected(opened.error());
    }
    auto& rows = state[table];
    for (const std::string& key : keys) {
      std::optional<SecretBuffer> value = ORV_TRY(reader->table_get(table, bytes(key)));
      if (value) rows[key] = text(*value);
    }
  }
  return state;
}

}  // namespace orvanta::test
