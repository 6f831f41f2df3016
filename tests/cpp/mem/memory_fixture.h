// Fixtures of the memory engine tests: the memory tables on an in-memory
// database, and an encrypted set-up on a database file with region keys
// (the key stores need a file) where a region slot and atom keys are planted
// directly, so that no embedder is needed.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/atom_store.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "core/engine_test_support.h"
#include "core/region_store.h"
#include "core/scratch_dir.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "mem/memory_error.h"
#include "mem/memory_schema.h"
#include "mem/regions/region_rows.h"
#include "mem/sealed/sealed_body.h"
#include "sql/session/connection.h"

namespace orvanta::mem::test {

using sql::Value;
using sql::session::Connection;

inline std::string describe(const MemoryError& error) { return error.message(); }

// Owns a database, a connection on it and the memory tables.
class MemoryDatabase {
 public:
  explicit MemoryDatabase(std::shared_ptr<DatabaseCore> core) : core_(std::move(core)) {
    auto opened = Connection::open(core_);
    EXPECT_TRUE(opened) << opened.error().message();
    connection_.emplace(std::move(*opened));
    auto outcome = connection_->execute_script(memory_schema_script());
    EXPECT_FALSE(outcome.error) << outcome.error->message();
  }

  // An in-memory database.
  static std::shared_ptr<DatabaseCore> in_memory() {
    DatabaseBuilder builder("");
    builder.argon2_profile = Argon2Profile::Iot;
    builder.passphrase(orvanta::testing::bytes_of("memory tests"));
    auto core = std::move(builder).create_in_memory();
    EXPECT_TRUE(core) << core.error().message();
    return *core;
  }

  DatabaseCore& core() const { return *core_; }
  const std::shared_ptr<DatabaseCore>& core_ref() const { return core_; }
  Connection& conn() { return *connection_; }

  void exec(std::string_view sql, std::vector<Value> params = {}) {
    auto done = connection_->execute_params(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  std::vector<sql::Row> rows(std::string_view sql, std::vector<Value> params = {}) {
    auto result = connection_->query(sql, params);
    EXPECT_TRUE(result) << sql << ": " << result.error().message();
    return result ? std::move(result->rows) : std::vector<sql::Row>{};
  }
  // The only value of a one-row, one-column query.
  Value scalar(std::string_view sql, std::vector<Value> params = {}) {
    std::vector<sql::Row> got = rows(sql, std::move(params));
    EXPECT_EQ(got.size(), 1u) << sql;
    return got.empty() || got.front().empty() ? Value() : got.front().front();
  }

  // A region row; the key binding columns stay NULL unless given.
  void insert_region(std::int64_t id, std::string_view name, std::int64_t dim,
                     std::string_view metric, std::string_view model, bool encrypted,
                     Value rsk_slot = Value(), Value rsk_gen = Value(), Value metadata = Value()) {
    exec(
        "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, "
        "encrypted, rsk_slot, rsk_gen, created_at, metadata) VALUES ($1, $2, $3, $4, $5, $6, $7, "
        "$8, CURRENT_TIMESTAMP, $9)",
        {Value::integer(id), Value::text(name), Value::integer(dim), Value::text(metric),
         Value::text(model), Value::integer(encrypted ? 1 : 0), std::move(rsk_slot),
         std::move(rsk_gen), std::move(metadata)});
  }

 private:
  std::shared_ptr<DatabaseCore> core_;
  std::optional<Connection> connection_;
};

// A database file with region keys, with helpers that plant a region's key
// slot and atoms' keys and sealed bodies the way the write paths store them.
class EncryptedMemory {
 public:
  EncryptedMemory() : path_(dir_.file("memory.db")) {
    auto builder = orvanta::testing::fast_builder(path_);
    builder.region_keys = true;
    auto created = std::move(builder).create();
    EXPECT_TRUE(created) << created.error().message();
    db_.emplace(*created);
  }

  MemoryDatabase& db() { return *db_; }
  const std::string& path() const { return path_; }
  const orvanta::testing::ScratchDir& dir() const { return dir_; }

  // A region key store slot for `region_id` holding `region_key`, wrapped
  // under the engine's key-wrapping key.
  RegionSlotReservation plant_region_slot(std::uint64_t region_id, const SecretKey32& region_key) {
    WrappedKey wrapped =
        wrap_key(db_->core().region_store_keys()->encryption_key.span(), region_key.span());
    auto reserved = db_->core().reserve_region_slot(region_id, wrapped);
    EXPECT_TRUE(reserved) << reserved.error().message();
    return *reserved;
  }

  // A sealed atom: its key wrapped under the region's atom-wrap key in the
  // atom key store, its body sealed under that key and bound to its id.
  struct PlantedAtom {
    AtomSlotReservation key;
    std::vector<std::uint8_t> sealed;
  };
  PlantedAtom plant_atom(const SecretKey32& region_key, std::int64_t atom_id, std::string_view text,
                         std::string_view payload_json, std::vector<float> embedding = {}) {
    SecretKey32 wrap = derive_atom_wrap_key(region_key.span());
    SecretKey32 atom_key = key_of(static_cast<std::uint8_t>(atom_id * 7 + 3));
    auto stored = db_->core().store_atom_key(static_cast<std::uint64_t>(atom_id),
                                             wrap_key(wrap.span(), atom_key.span()));
    EXPECT_TRUE(stored) << stored.error().message();
    SecretBuffer body = encode_sealed_body(embedding, text, payload_json);
    return {*stored, seal_content(region_content_keys(atom_key.span()),
                                  static_cast<std::uint64_t>(atom_id), body.span())};
  }

  static SecretKey32 key_of(std::uint8_t seed) {
    SecretKey32 key;
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(seed + 31 * i);
    return key;
  }

 private:
  orvanta::testing::ScratchDir dir_;
  std::string path_;
  std::optional<MemoryDatabase> db_;
};

}  // namespace orvanta::mem::test
