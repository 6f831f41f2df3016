// Fixtures of the memory engine tests: databases (in memory, or a file with
// region keys in a scratch directory), SQL helpers on a second connection,
// and an embedder decorator that reports another shape.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database_builder.h"
#include "core/database_core.h"
#include "core/engine_test_support.h"
#include "core/scratch_dir.h"
#include "mem/engine.h"
#include "mem/memory_fixture.h"
#include "mem/mock_models.h"
#include "mem/model_interfaces.h"
#include "sql/session/connection.h"
#include "sql/value/value_debug.h"

namespace orvanta::mem::test {

inline std::shared_ptr<DatabaseCore> memory_db() { return MemoryDatabase::in_memory(); }

// A database file with region keys, created when missing.
inline std::shared_ptr<DatabaseCore> region_keys_db(const std::string& path, bool create) {
  DatabaseBuilder builder = orvanta::testing::fast_builder(path);
  builder.region_keys = true;
  auto core = create ? std::move(builder).create() : std::move(builder).open();
  EXPECT_TRUE(core) << core.error().message();
  return core ? *core : nullptr;
}

inline sql::session::Connection connect(const std::shared_ptr<DatabaseCore>& core) {
  auto connection = sql::session::Connection::open(core);
  EXPECT_TRUE(connection) << connection.error().message();
  return std::move(*connection);
}

inline void run(const std::shared_ptr<DatabaseCore>& core, std::string_view sql) {
  auto connection = connect(core);
  auto done = connection.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

// Every row of a query, each value in its debug form joined by "|".
inline std::vector<std::string> rows_of(const std::shared_ptr<DatabaseCore>& core,
                                        std::string_view sql) {
  auto connection = connect(core);
  auto result = connection.query(sql);
  EXPECT_TRUE(result) << sql << ": " << result.error().message();
  std::vector<std::string> out;
  if (!result) return out;
  for (const sql::Row& row : result->rows) {
    std::string line;
    for (const sql::Value& value : row) {
      if (!line.empty()) line += "|";
      line += sql::value_debug_string(value);
    }
    out.push_back(line);
  }
  return out;
}

inline std::int64_t meta_value(const std::shared_ptr<DatabaseCore>& core, std::string_view key) {
  auto connection = connect(core);
  const sql::Value param = sql::Value::text(key);
  auto result = connection.query("SELECT value FROM memory_meta WHERE key = $1", {&param, 1});
  EXPECT_TRUE(result && result->rows.size() == 1) << key;
  if (!result || result->rows.size() != 1) return -1;
  return result->rows[0][0].as_integer();
}

inline std::unique_ptr<Memory> open_memory(const std::shared_ptr<DatabaseCore>& core) {
  auto memory = Memory::open(core);
  EXPECT_TRUE(memory) << memory.error().message();
  return memory ? std::move(*memory) : nullptr;
}

// A MockEmbedder that reports another dimension, metric or model id, and
// counts the calls of the three shape slots.
class ShapedEmbedder final : public Embedder {
 public:
  ShapedEmbedder(std::uint64_t dim, EmbeddingMetric metric,
                 std::string model_id = "mock-fnv1a-bow-v1")
      : inner_(dim, metric), model_id_(std::move(model_id)) {}

  std::size_t dim() const override {
    ++dim_calls;
    return inner_.dim();
  }
  EmbeddingMetric metric() const override {
    ++metric_calls;
    return inner_.metric();
  }
  std::string_view model_id() const override {
    ++model_id_calls;
    return model_id_;
  }
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(TextList texts,
                                                         const CancelToken* cancel) override {
    return inner_.embed_with_cancel(texts, cancel);
  }

  mutable std::atomic<int> dim_calls{0};
  mutable std::atomic<int> metric_calls{0};
  mutable std::atomic<int> model_id_calls{0};

 private:
  MockEmbedder inner_;
  std::string model_id_;
};

inline std::shared_ptr<Embedder> mock(std::uint64_t dim,
                                      EmbeddingMetric metric = EmbeddingMetric::Cosine) {
  return std::make_shared<MockEmbedder>(dim, metric);
}

inline std::shared_ptr<ShapedEmbedder> shaped(std::uint64_t dim, std::string model_id,
                                              EmbeddingMetric metric = EmbeddingMetric::Cosine) {
  return std::make_shared<ShapedEmbedder>(dim, metric, std::move(model_id));
}

// The message of a failed result, "ok" for a success.
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : result.error().message();
}

}  // namespace orvanta::mem::test
